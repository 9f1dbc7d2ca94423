#!/usr/bin/env node
// coturn dies (kill -9) during a session, which takes both ends' relay
// allocations with it. Down 1 s: the page hears "session.recovering", the
// computer restarts ICE (a restart offer reaches the page) with new
// allocations on the returned relay, the page's connection is connected
// again and the picture comes again; nothing ends the session. Down 20 s:
// the session ends with "media-timeout". Afterwards the computer is online
// and a new session connects. Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const { RoadRig, RoadNetwork, until, sleep, runOnRig } = require('./road_rig');
const { endLine, ownReason, startSession, pictureMoves, step } = require('./session_faults');

RoadNetwork();

// The agent's silence until "disconnected" plus its 8 s of recovery, with
// room for a loaded machine.
const END_LIMIT_MS = 45000;

const signal = (type) => (e) => e.type === 'signal' && e.msg.type === type;

runOnRig(() => RoadRig.start(), async (rig) => {
  const x = await rig.xprobe();
  await x.ask('window 0 0 1280 720');
  await rig.openViewer();

  await step('down 1 s: the session recovers after an ICE restart', async () => {
    const id = await startSession(rig, x);
    const from = rig.events.length;
    await rig.stopTurn();
    await sleep(1000);
    await rig.startTurn();
    const recovering = await rig.waitEvent('session.recovering in the page', signal('session.recovering'), 30000, from);
    const restart = await rig.waitEvent('a restart offer in the page',
      (e) => e.type === 'signal' && e.msg.type === 'offer' && e.msg.restart === true, 30000, from);
    const at = rig.events.indexOf(restart);
    // The page may notice the dead relay before the restart or not at all;
    // either way its connection ends up connected and the picture comes.
    await until('the page connected after the restart', 30000, async () => {
      const last = rig.events.slice(from).filter((e) => e.type === 'connection').pop();
      return (!last || last.state === 'connected') && (await rig.viewer('state')).connection === 'connected';
    });
    await pictureMoves(rig, x, 'frames after the restart', 30000);
    // The 8 s recovery deadline went with the recovery.
    await sleep(Math.max(0, recovering.at + 8000 + 3000 - Date.now()));
    await pictureMoves(rig, x, 'frames after the recovery deadline');
    assert.equal(endLine(rig, id), null, `the session ended: ${JSON.stringify(endLine(rig, id))}`);
    assert(!rig.events.slice(from).some((e) => e.type === 'ended'), 'the page saw an end');
    // New allocations at both ends: no relay address after the restart is
    // one from before it.
    const relays = (events, side) => events.filter((e) => (side === 'page' ? e.type === 'local-candidate'
      : e.type === 'signal' && e.msg.type === 'ice-candidate'))
      .map((e) => (side === 'page' ? e.candidate : e.msg.candidate))
      .filter((c) => / typ relay/.test(c)).map((c) => c.split(' ').slice(4, 6).join(':'));
    for (const side of ['page', 'computer']) {
      const before = relays(rig.events.slice(0, from), side);
      const after = relays(rig.events.slice(at), side);
      assert(before.length > 0 && after.length > 0, `${side} relay candidates: ${before} then ${after}`);
      assert(after.every((a) => !before.includes(a)), `the ${side} side kept a lost allocation: ${before} then ${after}`);
    }
  });

  await step('down 20 s: the session ends with media-timeout', async () => {
    const id = await startSession(rig, x);
    const from = rig.events.length;
    await rig.stopTurn();
    const downAt = Date.now();
    const ended = await rig.waitEvent('the end in the page', (e) => e.type === 'ended', END_LIMIT_MS, from);
    assert.equal(ended.endType, 'session.failed');
    assert.equal(ended.reason, 'media-timeout');
    const end = await until('the end in the agent log', 5000, () => endLine(rig, id));
    assert.equal(end.type, 'session.failed', end.line);
    assert.equal(ownReason(rig, id), 'media-timeout');
    assert(rig.events.slice(from).some(signal('session.recovering')), 'no session.recovering before the end');
    await sleep(Math.max(0, downAt + 20000 - Date.now()));
    await rig.startTurn();
    await rig.waitOnline(30000);
  });

  await step('a new session after the relay returned', async () => {
    await startSession(rig);
    await pictureMoves(rig, x, 'frames of the new session');
  });
  console.log('PASS');
});
