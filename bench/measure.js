// What the Node benchmarks measure with: their options, percentiles, marker
// flip times, the pipeline's media lines, a process's CPU, resident and peak
// memory from /proc, and the road's preconditions.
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

// "median (min a, max b)" of the values, one decimal.
function spread(v) {
  return `${percentile(v, 0.5).toFixed(1)} (min ${Math.min(...v).toFixed(1)}, max ${Math.max(...v).toFixed(1)})`;
}

// The times of marker flips, in ms after each draw: `drawn` [{white, at}] in
// order, `seen` the viewer's changes [{white, at, received}]. A change seen
// shows the latest flip to that colour drawn before it; a flip that never
// showed (its frame dropped or merged with the next) has none. `shown` is the
// page's video frame callback, `received` the arrival of the frame's last
// packet as that callback tells it (null when it does not).
function flipTimes(drawn, seen) {
  const out = [];
  const matched = new Set();
  for (const v of seen) {
    let k = -1;
    for (let i = 0; i < drawn.length && drawn[i].at <= v.at; i++) if (drawn[i].white === v.white) k = i;
    if (k >= 0 && !matched.has(k)) {
      matched.add(k);
      out.push({ shown: v.at - drawn[k].at, received: typeof v.received === 'number' ? v.received - drawn[k].at : null });
    }
  }
  return out;
}

// The pipeline's media lines in a stretch of the log.
function mediaLines(log) {
  const out = [];
  const re = /media: (\S+) fps (\d+)x(\d+), (\S+) Mbps sent \(estimate (\S+)\); per frame capture (\S+) ms, scale (\S+) ms, encode (\S+) ms/g;
  for (const m of log.matchAll(re)) {
    out.push({ fps: Number(m[1]), w: Number(m[2]), h: Number(m[3]), mbps: Number(m[4]), estimate: Number(m[5]),
      capture: Number(m[6]), scale: Number(m[7]), encode: Number(m[8]) });
  }
  return out;
}

// The wall-clock moment (ms) of each start-up line ("media: <what> at <ms>
// ms") in a stretch of the log, the first of each.
function startupMoments(log) {
  const out = {};
  for (const m of log.matchAll(/media: ([a-z][a-z ]*[a-z]) at (\d+(?:\.\d+)?) ms/gi)) {
    if (!(m[1] in out)) out[m[1]] = Number(m[2]);
  }
  return out;
}

// Skips the benchmark `name` (exit 0 with the reason) unless Xvfb and coturn
// are installed; then re-runs the script in a network namespace of its own.
function onTheRoad(name) {
  const { InPrivateNetwork } = require('../e2e/bandwidth/browser_pair');
  const { have } = require('../e2e/faults/agent_rig');
  for (const p of ['Xvfb', 'turnserver']) {
    if (!have(p)) { console.log(`${name}: skipped: ${p} is not installed`); process.exit(0); }
  }
  InPrivateNetwork((why) => {
    console.log(`${name}: skipped: ${why}`);
    process.exit(0);
  });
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

// Each thread's time run and time ready to run but waiting for a processor,
// in ms, by thread id (/proc/PID/task/TID/schedstat).
function schedTimes(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const [run, wait] = fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ').map(Number);
      out.set(tid, { run: run / 1e6, wait: wait / 1e6 });
    } catch { /* the thread ended meanwhile */ }
  }
  return out;
}

// The threads' run and wait since `before` (schedTimes), summed over the
// threads alive now; a thread that ended meanwhile is left out. Over a
// stretch, run / elapsed is the processors the process kept busy and
// wait / elapsed the threads left waiting for one: a program whose work is
// spread over threads yet goes slower than its CPU time allows shows here
// whether the machine had no processor free.
function schedSince(pid, before) {
  let run = 0, wait = 0;
  for (const [tid, t] of schedTimes(pid)) {
    const b = before.get(tid) || { run: 0, wait: 0 };
    run += t.run - b.run;
    wait += t.wait - b.wait;
  }
  return { run, wait };
}

// Peak resident memory (VmHWM) in MiB.
function peakMiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m);
  return m ? Number(m[1]) / 1024 : NaN;
}

// Resident memory now (VmRSS) in MiB.
function residentMiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return m ? Number(m[1]) / 1024 : NaN;
}

// Resets the process's VmHWM to its resident memory now, so that a later
// peak is the work's own, not the start-up's.
function resetPeak(pid) { fs.writeFileSync(`/proc/${pid}/clear_refs`, '5'); }

// How long a viewing page watches before the first flip: a change counts
// only against a colour already seen, so a first flip shown before the
// page's first reading would be lost, and the quicker its way the likelier.
const WATCH_SETTLE_MS = 300;

// Flips xprobe's marker ([x, y, w, h] on a screen of w by h) `n` times,
// 500 ms apart, while the road rig's viewing page watches its centre; the
// times of the flips it saw (flipTimes).
async function markerFlips(rig, x, marker, [w, h], n) {
  await rig.viewer('watchPixel', (marker[0] + marker[2] / 2) / w, (marker[1] + marker[3] / 2) / h);
  await sleep(WATCH_SETTLE_MS);
  const drawn = [];
  for (let i = 0; i < n; i++) {
    const line = await x.ask(`flip ${marker.join(' ')}`);
    drawn.push({ white: line.split(' ')[1] === 'white', at: Number(line.split(' ').pop()) });
    await sleep(500);
  }
  await sleep(500); // the last flip's frame
  return flipTimes(drawn, await rig.viewer('stopWatching'));
}

module.exports = { WATCH_SETTLE_MS, sleep, arg, percentile, spread, flipTimes, markerFlips, mediaLines, startupMoments, cpuTicks, cpuOver,
  schedTimes, schedSince, peakMiB, residentMiB,
  resetPeak, onTheRoad };
