// Sessions one after another from the same viewer page: connect, see a
// decoded frame, disconnect, and wait until the agent has ended the session
// before the next. What the soak benchmark and the repeated-sessions road
// test share.
//
//   const c = await connectCycle(rig, x);
//   // c: {outcome: 'ok' | 'failed' | 'stalled', ms, stage, why}
'use strict';

const { until, sleep } = require('./road_rig');
const { residentMiB } = require('../../bench/measure');
const { endLine } = require('./session_faults');

// A connect with no decoded frame by then has stalled: a healthy one takes
// about a second, several on a loaded machine.
const STALL_MS = 20000;
// The agent ends a session the viewer left at once (the server relays the
// departure); this only covers a slow machine.
const END_MS = 20000;

// The last state the page reported since `from`.
function lastState(rig, from) {
  const s = rig.events.slice(from).filter((e) => e.type === 'state');
  return s.length ? s[s.length - 1].state : 'none';
}

// Why the connection ended early, or '' while it lives.
function ending(rig, from) {
  const e = rig.events.slice(from).find((v) => v.type === 'ended' || v.type === 'identity-refused' ||
    v.type === 'socket-closed');
  if (!e) return '';
  if (e.type === 'ended') return `${e.endType} ${e.reason}`;
  if (e.type === 'identity-refused') return `identity refused: ${e.why}`;
  return 'the signalling socket closed';
}

// One cycle. `x` (the rig's X client) changes a box on the screen while the
// page waits, so a frame comes whatever the encoder's pace. The time is the
// page's own: from its first signalling message to its first decoded frame.
async function connectCycle(rig, x) {
  const from = rig.events.length;
  await rig.viewer('connect', { surface: { fitMode: 'Fit', displayMode: 'mac', dpr: 1, width: rig.screen[0],
    height: rig.screen[1] } });
  const end = Date.now() + STALL_MS;
  let result = null, shade = 0;
  while (!result) {
    const first = rig.events.slice(from).find((e) => e.type === 'first-frame');
    const why = ending(rig, from);
    if (first && (await rig.framesDecoded()) > 0) result = { outcome: 'ok', ms: first.ms };
    else if (why) result = { outcome: 'failed', stage: lastState(rig, from), why };
    else if (Date.now() > end) result = { outcome: 'stalled', stage: lastState(rig, from), why: `no frame in ${STALL_MS} ms` };
    else {
      shade ^= 1;
      if (x) await x.ask(`fill 40 40 120 120 ${shade ? 'ffffff' : '808080'}`);
      await sleep(50);
    }
  }
  const { sessionID } = await rig.viewer('state');
  if (result.outcome !== 'ok') {
    result.transport = await rig.viewer('transportState').catch((e) => `unavailable: ${e.message}`);
  }
  // The page reports its old socket's close a moment later; the next
  // cycle must not take that for its own.
  const closedFrom = rig.events.length;
  await rig.viewer('close');
  await until('the page\'s socket to close', END_MS, () =>
    rig.events.slice(closedFrom).some((e) => e.type === 'socket-closed')).catch(() => null);
  // The session is over for the agent before the next begins.
  if (sessionID) {
    const line = await until(`the end of session ${sessionID}`, END_MS, () => endLine(rig, sessionID))
      .catch(() => null);
    if (!line && result.outcome === 'ok') result = { outcome: 'failed', stage: 'ending', why: 'the agent did not end the session' };
  }
  return result;
}

// The agent's resident memory once the last session's closing has settled:
// the peer and pipeline close on threads of their own.
async function settledMiB(rig, ms = 2000) {
  await sleep(ms);
  return residentMiB(rig.agent.pid);
}

module.exports = { connectCycle, settledMiB, STALL_MS };
