#!/usr/bin/env node
// The viewer's browser is killed (SIGKILL) during a session, as a crash or a
// closed laptop would end it. Two paths to the end:
//  - departure relayed: the agent server sees the viewer's socket close and
//    tells the computer, which ends the session at once (viewerStopped);
//  - departure kept: the server says nothing, and the computer ends the
//    session on its own when the media stays silent ("media-timeout").
// After each, the computer is online and a new browser's viewer connects.
// Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const { RoadRig, RoadNetwork, until, runOnRig } = require('./road_rig');
const { endLine, ownReason, startSession, pictureMoves, step } = require('./session_faults');

RoadNetwork();

// Silence until "disconnected" (4 s) and the 8 s recovery deadline, with
// room for a loaded machine.
const SILENT_END_LIMIT_MS = 45000;
// A relayed departure needs no time-out; this only covers a slow machine.
const RELAYED_END_LIMIT_MS = 10000;

async function killDuringSession(rig, x) {
  await rig.openViewer();
  const id = await startSession(rig, x);
  rig.killBrowser();
  return { id, killedAt: Date.now() };
}

async function afterwards(rig, x) {
  await rig.waitOnline(30000);
  await rig.openViewer();
  await startSession(rig);
  await pictureMoves(rig, x, 'frames in the new browser');
}

// The agent logs each media and identity step, so a session that stalls
// shows in the dump how far it came.
runOnRig(() => RoadRig.start({ env: { TAVILO_DEBUG_MEDIA: '1' } }), async (rig) => {
  const x = await rig.xprobe();
  await x.ask('window 0 0 1280 720');

  await step('departure relayed: the session ends at once', async () => {
    const { id, killedAt } = await killDuringSession(rig, x);
    const end = await until('the end of the session', RELAYED_END_LIMIT_MS, () => endLine(rig, id));
    assert.equal(end.type, 'session.viewerStopped', end.line);
    console.log(`  ended ${Date.now() - killedAt} ms after the kill`);
    await afterwards(rig, x);
  });

  await step('departure kept: the session ends at its media time-out', async () => {
    await rig.admin('departures', { relay: false });
    const { id, killedAt } = await killDuringSession(rig, x);
    const end = await until('the end of the session', SILENT_END_LIMIT_MS, () => endLine(rig, id));
    const after = Date.now() - killedAt;
    assert.equal(end.type, 'session.failed', end.line);
    assert.equal(ownReason(rig, id), 'media-timeout', end.line);
    assert(after >= 8000, `ended ${after} ms after the kill, before the recovery deadline`);
    console.log(`  ended ${after} ms after the kill`);
    await rig.admin('departures', { relay: true });
    await afterwards(rig, x);
  });
  console.log('PASS');
});
