#!/usr/bin/env node
// The agent's CPU (% of one core, from /proc/PID/stat over 30 s) and peak
// memory (VmHWM) while idle: added to an account, online, no session, on a
// virtual X display of its own. Prints "idle cpu: X %" and "idle peak
// memory: Y MiB".
//
//   node bench/agent_resources_bench.js [--seconds 30]
'use strict';

const { spawn } = require('child_process');
const { AgentRig, sleep, until, have } = require('../e2e/faults/agent_rig');
const { arg, cpuOver, peakMiB } = require('./measure');

const seconds = arg('--seconds', 30);

async function main() {
  if (!have('Xvfb')) { console.log('agent_resources_bench: skipped: Xvfb is not installed'); return; }
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  let display = '';
  xvfb.stdout.on('data', (d) => { display += d; });
  const rig = await AgentRig.create();
  try {
    await until('Xvfb', 10000, () => /^\d+\n/.test(display));
    process.env.DISPLAY = `:${display.trim()}`;
    await rig.startAdded();
    await sleep(3000); // settle after enrolment
    const pid = rig.agent.pid;
    const cpu = await cpuOver(pid, seconds);
    console.log(`idle over ${seconds} s`);
    console.log(`idle cpu: ${cpu.toFixed(2)} %`);
    console.log(`idle peak memory: ${peakMiB(pid).toFixed(1)} MiB`);
  } finally {
    await rig.close();
    xvfb.kill('SIGTERM');
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
