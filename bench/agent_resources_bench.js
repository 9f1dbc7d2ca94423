#!/usr/bin/env node
// The agent's CPU (% of one core, from /proc/PID/stat over 30 s) and peak
// memory (VmHWM) while idle: added to an account, online, no session, on a
// virtual X display of its own. Prints "idle cpu: X %" and "idle peak
// memory: Y MiB".
//
//   node bench/agent_resources_bench.js [--seconds 30]
'use strict';

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { AgentRig, sleep, until, have } = require('../e2e/faults/agent_rig');

const seconds = Number(process.argv[process.argv.indexOf('--seconds') + 1]) || 30;
const ticks = 100; // USER_HZ on Linux

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime
}

function peakKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m);
  return m ? Number(m[1]) : NaN;
}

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
    const t0 = Date.now(), c0 = cpuTicks(pid);
    await sleep(seconds * 1000);
    const cpu = ((cpuTicks(pid) - c0) / ticks) / ((Date.now() - t0) / 1000) * 100;
    console.log(`idle over ${seconds} s`);
    console.log(`idle cpu: ${cpu.toFixed(2)} %`);
    console.log(`idle peak memory: ${(peakKiB(pid) / 1024).toFixed(1)} MiB`);
  } finally {
    await rig.close();
    xvfb.kill('SIGTERM');
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
