// What the Node benchmarks measure with: their options, percentiles, and a
// process's CPU and peak memory from /proc.
'use strict';

const fs = require('fs');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The number after `name` on the command line, or `dflt`.
function arg(name, dflt) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
}

function percentile(v, p) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime, in USER_HZ (100) ticks
}

// The process's CPU over `seconds`, in % of one core.
async function cpuOver(pid, seconds) {
  const t0 = Date.now(), c0 = cpuTicks(pid);
  await sleep(seconds * 1000);
  return ((cpuTicks(pid) - c0) / 100) / ((Date.now() - t0) / 1000) * 100;
}

// Peak resident memory (VmHWM) in MiB.
function peakMiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m);
  return m ? Number(m[1]) / 1024 : NaN;
}

module.exports = { sleep, arg, percentile, cpuOver, peakMiB };
