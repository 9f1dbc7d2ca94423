#!/usr/bin/env node
// File transfer through a session, against the running agent of the local
// build with the viewer page in headless Chromium, relay only through
// coturn; all of it in a network namespace of its own (needs root).
//
//   upload and download time (and throughput) of a --mib (256) MiB file, from the
//     page's choice to the computer's "file-saved", and from the page's pick
//     to the last byte in the page;
//   the baseline: a data channel between two peer connections of the same
//     page through the same relay, carrying as many bytes, in the same run;
//   the agent's peak memory (VmHWM, reset before each transfer) above its
//     resident memory just before it.
//
//   node bench/file_transfer_bench.js [--mib 256]
'use strict';

require('./measure').onTheRoad('file_transfer_bench');

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { RoadRig, TURN_URL, until } = require('../e2e/road/road_rig');
const { arg, peakMiB, residentMiB, resetPeak } = require('./measure');

const MIB = arg('--mib', 256);

// Two peer connections of the page through the relay; the ms that `bytes`
// take over an ordered, reliable data channel, in 64 KiB messages with the
// sender held at 1 MiB queued, as the files channel is.
function baselineInPage(page, bytes) {
  return page.evaluate(async ([url, total]) => {
    const ice = { iceServers: [{ urls: url, username: 'U', credential: 'P' }], iceTransportPolicy: 'relay' };
    const a = new RTCPeerConnection(ice), b = new RTCPeerConnection(ice);
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const ch = a.createDataChannel('bench');
    const got = new Promise((resolve) => {
      b.ondatachannel = (e) => {
        let n = 0;
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = (m) => { n += m.data.byteLength; if (n >= total) resolve(performance.now()); };
      };
    });
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    await new Promise((r) => { ch.onopen = r; });
    const chunk = new Uint8Array(65536);
    ch.bufferedAmountLowThreshold = 256 * 1024;
    const t0 = performance.now();
    for (let sent = 0; sent < total;) {
      if (ch.bufferedAmount >= 1 << 20) {
        await new Promise((r) => { ch.onbufferedamountlow = r; });
        continue;
      }
      ch.send(chunk);
      sent += chunk.length;
    }
    const t1 = await got;
    a.close();
    b.close();
    return t1 - t0;
  }, [TURN_URL, bytes]);
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavilo-files-bench-'));
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  const file = path.join(work, 'file.bin');
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < MIB; i++) fs.writeSync(fd, crypto.randomBytes(1 << 20));
  fs.closeSync(fd);
  fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh\necho "${file}"\n`, { mode: 0o755 });
  const rig = await RoadRig.start({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    const page = await rig.openViewer();
    await rig.connect();
    await rig.waitEvent('the files channel', (e) => e.type === 'files-attached', 20000);
    const pid = rig.agent.pid;
    const bytes = MIB << 20;
    const rate = (ms) => (bytes / 1048576 / (ms / 1000)).toFixed(1);

    const base = await baselineInPage(page, bytes);
    console.log(`baseline data channel: ${base.toFixed(0)} ms (${rate(base)} MiB/s)`);

    let idle = residentMiB(pid);
    resetPeak(pid);
    let from = rig.events.length;
    let t0 = Date.now();
    await page.setInputFiles('#file-input', file);
    const saved = await rig.waitEvent('the upload', (e) => e.type === 'file-saved' || e.type === 'file-error',
      600000, from);
    if (saved.type !== 'file-saved') throw new Error(`upload failed: ${saved.message}`);
    const up = Date.now() - t0;
    console.log(`agent upload: ${up} ms (${rate(up)} MiB/s)`);
    console.log(`agent upload peak memory above idle: ${(peakMiB(pid) - idle).toFixed(1)} MiB`);

    idle = residentMiB(pid);
    resetPeak(pid);
    from = rig.events.length;
    t0 = Date.now();
    await rig.viewer('pickFiles', false);
    // The last chunk in the page is when the computer says it sent all.
    await rig.waitEvent('the download', (e) => (e.type === 'file-message' && e.msg.type === 'file-complete') ||
      e.type === 'file-error', 600000, from);
    const down = Date.now() - t0;
    console.log(`agent download: ${down} ms (${rate(down)} MiB/s)`);
    console.log(`agent download peak memory above idle: ${(peakMiB(pid) - idle).toFixed(1)} MiB`);
    await until('the page to keep the download', 600000, () =>
      rig.events.slice(from).find((e) => e.type === 'file-received' || e.type === 'file-error'));
  } finally {
    await rig.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
