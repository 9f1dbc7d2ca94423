#!/usr/bin/env node
// The agent with the whole screen moving, at 1920x1080 and at 3840x2160 in
// one run: the real agent of the local build on a virtual display of each
// size, the viewer page in headless Chromium, relay only through coturn, in
// a network namespace of its own (needs root). For each size:
//
//   first frame: from the page's first signalling message to its first
//     decoded frame on a still screen, median of --runs (3);
//   frames sent a second, from the agent's media lines, while xprobe
//     repaints the whole screen 30 times a second (quality "balanced") for
//     --seconds (20);
//   the agent's CPU per frame sent over the same seconds, in two halves,
//     each set against bench/moving_frames run right after it while the
//     viewer is hidden: capture, scaling, conversion and encode of the same
//     moving screen alone, same codec and size, the encoder at the
//     pipeline's rate, as many pictures a second as the session sent;
//   over the same seconds, the processors the agent's threads kept busy
//     and how many more of them waited for one, beside the load average,
//     and the processors 30 frames a second would take at that CPU per
//     frame: whether the encoder's cost or the machine's load held the rate;
//   the agent's peak memory (VmHWM) by the end, the session's own: the
//     peak is reset once the agent is online, before the first connect, so
//     the start-up's does not show in it;
//   the size the agent sent: H.264 is fitted to the level the page
//     answered, VP8 and VP9 go at the screen's own size.
//
// 3840x2160 is set against 1920x1080 of the same run; bench/figures.json
// holds the goals.
//
//   node bench/moving_screen_bench.js [--runs 3] [--seconds 20] [--alone-frames 150]
//     [--codec video/VP9]
'use strict';

const { spawn } = require('child_process');
const path = require('path');
const { InPrivateNetwork } = require('../e2e/bandwidth/browser_pair');
const { have } = require('../e2e/faults/agent_rig');

for (const p of ['Xvfb', 'turnserver']) {
  if (!have(p)) { console.log(`moving_screen_bench: skipped: ${p} is not installed`); process.exit(0); }
}
InPrivateNetwork((why) => {
  console.log(`moving_screen_bench: skipped: ${why}`);
  process.exit(0);
});

const { RoadRig, until } = require('../e2e/road/road_rig');
const os = require('os');
const { sleep, arg, percentile, peakMiB, resetPeak, mediaLines, schedTimes, schedSince } = require('./measure');
const fs = require('fs');

const build = process.env.TAVILO_BUILD_DIR || path.join(__dirname, '..', 'build');

function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * 10; // USER_HZ (100) ticks
}

const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;

// The quality mode "balanced" asks for this bitrate; the pipeline's encoder
// runs at it capped by the bandwidth estimate, never below 300 kbit/s.
const BALANCED_BPS = 18e6;
const encoderTarget = (l) => Math.min(BALANCED_BPS, Math.max(300000, l.estimate * 1e6));

async function endSession(rig) {
  const from = rig.agentLog.length;
  await rig.viewer('close');
  await until('the agent to end the session', 20000,
    () => /session \S+ session\.(viewerStopped|failed)/.test(rig.agentLog.slice(from)));
  await rig.waitOnline();
}

// The same stages alone on the same display, the session resting meanwhile:
// the encoder at the rate the pipeline's ran at, pictures taken as often as
// the session sent them (a faster taker finds more pictures that xprobe has
// not replaced yet, which cost little to encode). Its CPU per frame in ms.
async function alone(rig, codec, st, opts) {
  const child = spawn(path.join(build, 'bench', 'moving_frames'),
    ['--codec', codec, '--size', st.size, '--bitrate', String(Math.round(st.target)),
      '--fps', st.fps.toFixed(2), '--frames', String(opts.aloneFrames)],
    { env: { ...process.env, DISPLAY: rig.display } });
  let out = '', err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const code = await new Promise((res) => child.on('close', res));
  process.stdout.write(out.split('\n').filter(Boolean).map((l) => `  ${l}\n`).join(''));
  const m = out.match(/^alone CPU per frame: (\S+) ms/m);
  if (!m) throw new Error(`moving_frames failed (exit ${code}): ${err}`);
  return Number(m[1]);
}

async function measure(W, H, opts) {
  const rig = await RoadRig.start({ screen: `${W}x${H}`, env: { TAVILO_DEBUG_MEDIA: '1' } });
  try {
    const x = await rig.xprobe();
    await x.ask(`window 0 0 ${W} ${H}`);
    for (let y = Math.round(H / 5); y < H; y += Math.round(H / 9)) {
      await x.ask(`fill ${Math.round(W / 10)} ${y} ${Math.round(W * 0.8)} ${Math.round(H / 18)} 3060a0`);
    }
    await rig.openViewer();
    const pid = rig.agent.pid;
    resetPeak(pid);
    const ttff = [];
    for (let i = 0; i < opts.runs; i++) {
      const events = rig.events.length;
      await rig.connect(opts.codec ? { videoCodec: opts.codec } : {});
      await rig.waitEvent('the first frame', (e) => e.type === 'first-frame', 60000, events);
      ttff.push(await rig.viewer('firstFrameMs'));
      await endSession(rig);
      await sleep(300);
    }

    await rig.connect(opts.codec ? { videoCodec: opts.codec } : {});
    await rig.viewer('quality', 'balanced');
    await until('decoded frames', 30000, async () => (await rig.framesDecoded()) > 0);
    await x.ask('paint on');
    await sleep(5000);
    const v = await rig.videoStats();
    const codec = v && v.mimeType ? v.mimeType.replace(/^video\//, '').toUpperCase() : 'H264';
    // Two stretches of the session, each followed by the same stages alone
    // while the viewer is hidden (nothing is captured then), so that a load
    // that comes or goes meanwhile weighs on both sides alike.
    const stretches = [];
    let seq = 1000;
    for (let k = 0; k < 2; k++) {
      if (k > 0) {
        await rig.viewer('control', { type: 'viewer.state', visible: true, visibilitySeq: seq++ });
        await sleep(3000);
      }
      const from = rig.agentLog.length;
      const c0 = cpuMs(pid), s0 = schedTimes(pid), l0 = os.loadavg()[0], t0 = Date.now();
      await sleep(opts.seconds * 500);
      const cpu = cpuMs(pid) - c0, elapsed = (Date.now() - t0) / 1000, sched = schedSince(pid, s0);
      const lines = mediaLines(rig.agentLog.slice(from));
      if (!lines.length) throw new Error('the agent wrote no media lines while the screen moved');
      const st = { cpu, elapsed, lines, fps: mean(lines.map((l) => l.fps)), target: mean(lines.map(encoderTarget)),
        size: `${lines[0].w}x${lines[0].h}`, ran: sched.run, waited: sched.wait, load: (l0 + os.loadavg()[0]) / 2 };
      st.frames = st.fps * elapsed;
      await rig.viewer('control', { type: 'viewer.state', visible: false, visibilitySeq: seq++ });
      await sleep(500);
      st.alone = await alone(rig, codec, st, opts);
      stretches.push(st);
    }
    const peak = peakMiB(pid);
    await endSession(rig);
    await x.ask('paint off');
    const lines = stretches.flatMap((st) => st.lines);
    const frames = stretches.reduce((a, st) => a + st.frames, 0);
    const cpu = stretches.reduce((a, st) => a + st.cpu, 0), elapsed = stretches.reduce((a, st) => a + st.elapsed, 0);
    const r = {
      W, H, codec, ttff: percentile(ttff, 0.5), fps: frames / elapsed, cpuPerFrame: cpu / frames,
      cpuShare: cpu / elapsed / 10, peak, size: stretches[0].size, mbps: mean(lines.map((l) => l.mbps)),
      target: mean(lines.map(encoderTarget)), kbitPerFrame: mean(lines.map((l) => l.mbps * 1000 / l.fps)),
      stages: ['capture', 'scale', 'encode'].map((k) => `${k} ${mean(lines.map((l) => l[k])).toFixed(1)} ms`).join(', '),
      stretchCpu: stretches.map((st) => `${(st.cpu / st.frames).toFixed(2)} against ${st.alone.toFixed(2)}`).join(', then '),
      busy: stretches.reduce((a, st) => a + st.ran, 0) / elapsed / 1000,
      waiting: stretches.reduce((a, st) => a + st.waited, 0) / elapsed / 1000,
      load: mean(stretches.map((st) => st.load)),
      aloneCpuPerFrame: stretches.reduce((a, st) => a + st.alone * st.frames, 0) / frames,
    };
    return r;
  } catch (e) {
    await rig.dump(e);
    throw e;
  } finally {
    await rig.close();
  }
}

async function main() {
  const opts = { runs: arg('--runs', 3), seconds: arg('--seconds', 20), aloneFrames: arg('--alone-frames', 150) };
  const at = process.argv.indexOf('--codec');
  if (at > 0) opts.codec = process.argv[at + 1];
  for (const [W, H] of [[1920, 1080], [3840, 2160]]) {
    const r = await measure(W, H, opts);
    const tag = `${W}x${H} moving`;
    console.log(`${tag}: ${r.codec} at ${r.size}, ${r.mbps.toFixed(1)} Mbit/s (${r.kbitPerFrame.toFixed(0)} kbit a frame, encoder at ${(r.target / 1e6).toFixed(1)} Mbit/s); pipeline per frame ${r.stages}`);
    console.log(`${tag} first frame: ${r.ttff.toFixed(0)} ms (median of ${opts.runs})`);
    console.log(`${tag} frames sent: ${r.fps.toFixed(1)} fps (${(1000 / r.fps).toFixed(1)} ms a frame) of 30`);
    console.log(`${tag} agent CPU per frame: ${r.cpuPerFrame.toFixed(2)} ms (${r.cpuShare.toFixed(0)} % of a core)`);
    // Whether the agent's threads had the processors to go faster, and how
    // many the painted rate would take at this CPU per frame.
    console.log(`${tag} agent threads: ${r.busy.toFixed(1)} processors busy, ${r.waiting.toFixed(1)} threads more waiting for one (load average ${r.load.toFixed(1)} on ${os.cpus().length}); 30 frames a second would need ${(r.cpuPerFrame * 30 / 1000).toFixed(1)} processors`);
    console.log(`${tag} alone CPU per frame: ${r.aloneCpuPerFrame.toFixed(2)} ms (by stretch: ${r.stretchCpu})`);
    console.log(`${tag} peak memory: ${r.peak.toFixed(1)} MiB`);
    const [sw, sh] = r.size.split('x').map(Number);
    console.log(`${tag} size sent: ${r.size} (${sw * sh} pixels)`);
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
