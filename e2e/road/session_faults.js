// What the session fault tests share: a session brought up on the road rig,
// the agent's log lines about one session, and a check that the picture
// still moves.
'use strict';

const assert = require('assert');
const { until, step } = require('./road_rig');

// The agent's log line that ends a session: "session <id> <end type> <text>".
function endLine(rig, id) {
  const m = rig.agentLog.match(new RegExp(`^.*session ${id} (session\\.\\w+)(.*)$`, 'm'));
  return m ? { type: m[1], text: m[2].trim(), line: m[0] } : null;
}

// The reason the session gave when it ended itself: the agent logs
// "session session.failed (media-timeout): ..." just before the end line.
function ownReason(rig, id) {
  const end = endLine(rig, id);
  if (!end) return '';
  const before = rig.agentLog.slice(0, rig.agentLog.indexOf(end.line));
  const all = [...before.matchAll(/session session\.\w+ \(([\w-]+)\): /g)];
  return all.length ? all[all.length - 1][1] : '';
}

// Connects the page and waits for pictures; gives the session identifier.
// With the X client, it also waits until the page keeps up with a changing
// picture: a browser that has just started can be busy for seconds on a
// loaded machine, longer than a recovery may take, so faults start after.
async function startSession(rig, x) {
  const from = rig.events.length;
  await rig.connect();
  await rig.waitEvent('session.started', (e) => e.type === 'signal' && e.msg.type === 'session.started',
    20000, from);
  await until('decoded frames', 30000, async () => (await rig.framesDecoded()) > 0);
  if (x) await pictureMoves(rig, x, 'frames before the fault');
  const { sessionID } = await rig.viewer('state');
  assert(sessionID, 'the page has no session identifier');
  return sessionID;
}

// Changes the screen until the page decodes frames beyond what it had: the
// picture is still live. A still screen sends few frames, so the X client
// paints a box in alternating colours.
let shade = 0;
async function pictureMoves(rig, x, what, limitMs = 20000) {
  const before = await rig.framesDecoded();
  await until(what, limitMs, async () => {
    shade ^= 1;
    await x.ask(`fill 40 40 120 120 ${shade ? 'ffffff' : '808080'}`);
    return (await rig.framesDecoded()) > before + 2;
  });
}

// The computer is online as the same device: the server holds the token and
// identity key it held before, and no second device was made.
async function sameDevice(rig, before) {
  const s = await rig.waitOnline(30000);
  assert.deepEqual(s.online, [rig.deviceID]);
  assert.deepEqual(Object.keys(s.devices), [rig.deviceID]);
  assert.equal(s.devices[rig.deviceID].token, before.token, 'the device token changed');
  assert.equal(s.devices[rig.deviceID].identityPublicKey, before.identityPublicKey, 'the identity key changed');
}


module.exports = { endLine, ownReason, startSession, pictureMoves, sameDevice, step };
