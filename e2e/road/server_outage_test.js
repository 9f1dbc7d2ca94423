#!/usr/bin/env node
// The agent server dies (kill -9) during a session and comes back on the
// same port with its state file. Down 2 s: the session goes on, its picture
// keeps coming and nothing ends it, also after the 8 s the agent waits for
// its signalling. Down 15 s: the agent ends the session with
// "signaling-timeout" once those 8 s are over, and the page's connection
// closes. Each time the computer comes online again as the same device and
// a new session connects. Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const { RoadRig, RoadNetwork, until, sleep, runOnRig } = require('./road_rig');
const { endLine, startSession, pictureMoves, sameDevice, step } = require('./session_faults');

RoadNetwork();

// How long the agent keeps a session while its signalling is away.
const GRACE_MS = 8000;

runOnRig(() => RoadRig.start(), async (rig) => {
  const x = await rig.xprobe();
  await x.ask('window 0 0 1280 720');
  await rig.openViewer();
  const device = (await rig.state()).devices[rig.deviceID];

  await step('down 2 s: the session goes on', async () => {
    const id = await startSession(rig, x);
    await rig.stopServer();
    const downAt = Date.now();
    await sleep(2000);
    await rig.startServer();
    await until('the agent to notice the outage', 10000,
      () => rig.agentLog.includes(`session ${id} recovering: signaling`));
    await sameDevice(rig, device);
    await pictureMoves(rig, x, 'frames during the outage\'s grace');
    // Past the grace the agent gave its signalling, the session is still on.
    await sleep(Math.max(0, downAt + GRACE_MS + 3000 - Date.now()));
    await pictureMoves(rig, x, 'frames after the grace');
    assert.equal(endLine(rig, id), null, `the session ended: ${JSON.stringify(endLine(rig, id))}`);
    assert.equal((await rig.viewer('state')).connection, 'connected');
  });

  await step('a new session after the short outage', async () => {
    await startSession(rig);
    await pictureMoves(rig, x, 'frames of the new session');
  });

  await step('down 15 s: the session ends with signaling-timeout', async () => {
    const id = await startSession(rig, x);
    await rig.stopServer();
    const downAt = Date.now();
    const end = await until('the end of the session', GRACE_MS + 20000, () => endLine(rig, id));
    const after = Date.now() - downAt;
    assert.equal(end.type, 'session.failed', end.line);
    assert.equal(end.text, 'signaling-timeout', end.line);
    assert(after >= GRACE_MS - 500, `ended ${after} ms after the server went, before the grace was over`);
    // The page's signalling socket died with the server; what it sees is
    // its connection to the computer closing.
    await until('the page\'s connection to leave connected', 20000,
      async () => (await rig.viewer('state')).connection !== 'connected');
    await sleep(Math.max(0, downAt + 15000 - Date.now()));
    await rig.startServer();
    await sameDevice(rig, device);
  });

  await step('a new session after the long outage', async () => {
    await startSession(rig);
    await pictureMoves(rig, x, 'frames of the new session');
  });
  console.log('PASS');
});
