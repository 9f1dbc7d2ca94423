#!/usr/bin/env node
// The agent's CPU with nothing on the screen changing, against the goal of
// 1 % of a core, with the same agent idle and online (no session) measured
// just before it in the same run. A 1920x1080 virtual display, the viewer
// page in headless Chromium, relay through coturn, all in a network
// namespace of its own (needs root).
//
// After each figure it prints every thread of the agent that woke or ran:
// its name, wake-ups a second (context switches) and CPU, so a thread that
// keeps waking on a still screen shows by name.
//
// --stacks also prints, through gdb, where each thread that woke more than
// 5 times a second was waiting.
//
//   node bench/still_session_bench.js [--seconds 30] [--codec video/VP8] [--stacks]
'use strict';

const fs = require('fs');
const { execFileSync } = require('child_process');
require('./measure').onTheRoad('still_session_bench');

const { RoadRig, until } = require('../e2e/road/road_rig');
const { sleep, arg, cpuTicks } = require('./measure');

const W = 1920, H = 1080;

// utime + stime (USER_HZ ticks) and context switches of each thread.
function threads(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const switches = ['voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches']
        .reduce((n, k) => n + Number(status.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm'))[1]), 0);
      out.set(tid, { name, ticks: Number(f[11]) + Number(f[12]), switches });
    } catch { /* the thread ended */ }
  }
  return out;
}

// The process's CPU (% of one core) over `seconds`, and what each thread did.
async function measure(pid, seconds, label) {
  const t0 = Date.now(), c0 = cpuTicks(pid), before = threads(pid);
  await sleep(seconds * 1000);
  const elapsed = (Date.now() - t0) / 1000;
  const cpu = ((cpuTicks(pid) - c0) / 100) / elapsed * 100;
  const rows = [];
  for (const [tid, a] of threads(pid)) {
    const b = before.get(tid) || { ticks: 0, switches: 0 };
    const wakes = (a.switches - b.switches) / elapsed;
    const tcpu = ((a.ticks - b.ticks) / 100) / elapsed * 100;
    if (wakes >= 0.5 || tcpu > 0) rows.push({ tid, name: a.name, wakes, tcpu });
  }
  rows.sort((x, y) => y.wakes - x.wakes);
  console.log(`${label} threads (wake-ups a second, % of a core):`);
  const stacks = process.argv.includes('--stacks') ? threadStacks(pid) : new Map();
  for (const r of rows) {
    console.log(`  ${r.name.padEnd(16)} ${r.tid.padStart(7)} ${r.wakes.toFixed(1).padStart(7)} /s ${r.tcpu.toFixed(2).padStart(6)} %`);
    if (r.wakes > 5 && stacks.has(r.tid)) console.log(`      ${stacks.get(r.tid).join(' < ')}`);
  }
  return cpu;
}

// The functions of each thread's stack (innermost first), by thread id.
function threadStacks(pid) {
  const out = new Map();
  let text = '';
  try {
    text = execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 12'],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 60000 });
  } catch (e) { text = e.stdout || ''; }
  let tid = null;
  for (const line of text.split('\n')) {
    const t = line.match(/^Thread \d+ .*LWP (\d+)/);
    if (t) { tid = t[1]; out.set(tid, []); continue; }
    const f = line.match(/^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+)/);
    if (tid && f) out.get(tid).push(f[1]);
  }
  // Our own frames (and the libraries' entry points) say more than the waits.
  for (const [t, frames] of out) {
    const ours = frames.filter((f) => /^(rtc|session|desktop|td|agent|base|encode|platform)::|^(g_main|usrsctp|nice_|pa_)/.test(f));
    out.set(t, (ours.length ? ours : frames).slice(0, 3).map((f) => f.slice(0, 70)));
  }
  return out;
}

async function main() {
  const seconds = arg('--seconds', 30);
  const at = process.argv.indexOf('--codec');
  const codec = at > 0 ? process.argv[at + 1] : '';
  const rig = await RoadRig.start({ screen: `${W}x${H}` });
  try {
    const x = await rig.xprobe();
    await x.ask(`window 0 0 ${W} ${H}`);
    for (let y = 200; y < H; y += 120) await x.ask(`fill 200 ${y} 1500 60 ${y % 240 ? '3060a0' : 'c0c0c0'}`);
    const pid = rig.agent.pid;
    await sleep(3000);
    const idle = await measure(pid, seconds, 'idle online');
    console.log(`idle online cpu: ${idle.toFixed(2)} % over ${seconds} s`);

    await rig.openViewer();
    await rig.connect(codec ? { videoCodec: codec } : {});
    await rig.viewer('quality', 'balanced');
    await until('decoded frames', 20000, async () => (await rig.framesDecoded()) > 0);
    await sleep(4000); // past the 2-s tail of the last change
    const still = await measure(pid, seconds, 'still session');
    const v = await rig.videoStats();
    console.log(`session video codec: ${v ? v.mimeType : 'unknown'}`);
    console.log(`still session cpu: ${still.toFixed(2)} % over ${seconds} s ` +
      `(idle online ${idle.toFixed(2)} %)`);
  } catch (e) {
    await rig.dump(e);
    throw e;
  } finally {
    await rig.close();
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
