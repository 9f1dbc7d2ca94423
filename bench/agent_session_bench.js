#!/usr/bin/env node
// The agent's session figures, measured against the running agent of the
// local build with the viewer page in headless Chromium, relay only through
// coturn, on a 1920x1080 virtual display; all of it in a network namespace
// of its own (needs root). Time to first frame and glass to glass are
// measured beside the browser baseline, interleaved, by
// bench/browser_baseline_bench.js.
//
//   CPU (% of one core over --seconds, 30) and peak memory (VmHWM) of the
//     agent in a session with a still screen, then with the whole screen
//     repainted every frame. The peak is the session's own: it is reset
//     just before the connect, so the start-up's does not show in it.
//   The same agent's own peak while idle and online, before that session,
//     over --idle-seconds (10), reset once it is online: the baseline of the
//     session's, neither holding the start-up's.
//
//   node bench/agent_session_bench.js [--seconds 30] [--idle-seconds 10] [--codec video/VP8]
//
// --codec makes the page put that codec first for the measured session (the
// computer's own order otherwise: H.264 first where it has an encoder).
'use strict';

require('./measure').onTheRoad('agent_session_bench');

const { RoadRig, until } = require('../e2e/road/road_rig');
const { sleep, arg, cpuOver, peakMiB, resetPeak } = require('./measure');

const W = 1920, H = 1080;

async function main() {
  const rig = await RoadRig.start({ screen: `${W}x${H}`, env: { TAVILO_DEBUG_MEDIA: '1' } });
  try {
    const x = await rig.xprobe();
    await x.ask(`window 0 0 ${W} ${H}`);
    // A still desktop-like picture.
    for (let y = 200; y < H; y += 120) await x.ask(`fill 200 ${y} 1500 60 ${y % 240 ? '3060a0' : 'c0c0c0'}`);
    await rig.openViewer();

    const seconds = arg('--seconds', 30);
    const at = process.argv.indexOf('--codec');
    const codec = at > 0 ? process.argv[at + 1] : '';
    resetPeak(rig.agent.pid);
    await sleep(arg('--idle-seconds', 10) * 1000);
    console.log(`idle online peak memory after start-up: ${peakMiB(rig.agent.pid).toFixed(1)} MiB`);
    resetPeak(rig.agent.pid);
    await rig.connect(codec ? { videoCodec: codec } : {});
    await rig.viewer('quality', 'balanced');
    await until('decoded frames', 20000, async () => (await rig.framesDecoded()) > 0);
    await sleep(3000);
    const pid = rig.agent.pid;
    const stillCpu = await cpuOver(pid, seconds);
    console.log(`session, still screen, over ${seconds} s`);
    console.log(`still session cpu: ${stillCpu.toFixed(2)} %`);
    console.log(`still session peak memory: ${peakMiB(pid).toFixed(1)} MiB`);

    const bound = await rig.videoStats();
    console.log(`session video codec: ${bound ? bound.mimeType : 'unknown'}`);

    await x.ask('paint on');
    await sleep(5000);
    const movingCpu = await cpuOver(pid, seconds);
    console.log(`session, whole screen moving, over ${seconds} s`);
    console.log(`moving session cpu: ${movingCpu.toFixed(2)} %`);
    console.log(`moving session peak memory: ${peakMiB(pid).toFixed(1)} MiB`);
    const v = await rig.videoStats();
    if (v) console.log(`moving session video: ${v.frameWidth}x${v.frameHeight}, ${v.framesDecoded} frames decoded`);
  } catch (e) {
    await rig.dump(e);
    throw e;
  } finally {
    await rig.close();
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
