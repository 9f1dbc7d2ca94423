#!/usr/bin/env node
// Twenty sessions in a row from one viewer page: each connects, shows a
// decoded frame and ends when the page leaves, and the agent comes back to
// about the size it had after the first. Memory freed by one session's
// threads must go back to the system (or be used again by the next), not
// stay in the allocator's arenas and grow with every session. Inside a
// network namespace of its own.
'use strict';

const assert = require('assert');
const { RoadRig, RoadNetwork, runOnRig, step } = require('./road_rig');
const { connectCycle, settledMiB } = require('./session_cycles');

RoadNetwork();

const CYCLES = 20;
// Kept freed memory grew the agent by several MiB a session (over 80 MiB in
// twenty); sessions that give theirs back stay within a few. Generous, so
// that only a return of that growth fails.
const GROWTH_LIMIT_MIB = 30;

runOnRig(() => RoadRig.start({ screen: '1920x1080' }), async (rig) => {
  const x = await rig.xprobe();
  await x.ask('window 0 0 1920 1080');
  await rig.openViewer();
  let first = 0;
  await step(`${CYCLES} sessions, each with a decoded frame`, async () => {
    for (let i = 1; i <= CYCLES; i++) {
      const c = await connectCycle(rig, x);
      assert.equal(c.outcome, 'ok', `cycle ${i}: ${c.outcome} at ${c.stage}: ${c.why} ${JSON.stringify(c.transport || '')}`);
      if (i === 1) first = await settledMiB(rig);
    }
  });
  const last = await settledMiB(rig);
  console.log(`  resident memory after cycle 1: ${first.toFixed(1)} MiB, after cycle ${CYCLES}: ${last.toFixed(1)} MiB`);
  assert(last - first <= GROWTH_LIMIT_MIB,
    `the agent grew ${(last - first).toFixed(1)} MiB from cycle 1 to ${CYCLES} (at most ${GROWTH_LIMIT_MIB})`);
  console.log('PASS');
});
