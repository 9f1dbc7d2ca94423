#!/usr/bin/env node
// The emulated link in the browser path it is built for: the viewing page
// gets only the link emulator's TURN address (3 Mbit/s, 40 ms each way, 1 %
// loss, queue bounded at 100 ms, in front of coturn), and a page streaming a
// picture that changes whole every frame sends to it. The traffic must pass
// the emulator (its counters), the received video must stay under the link's
// rate and keep flowing in every 5 s window (how fast Chromium's own sender
// ramps up on a loaded machine is not what this checks), and no gap
// between decoded frames may exceed 1 s (gaps over 500 ms are printed).
// Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const path = require('path');
const { BrowserPair, InPrivateNetwork } = require('./browser_pair');
const { startLink } = require('./narrow_link');

InPrivateNetwork((why) => {
  console.log(`SKIP: ${why}`);
  process.exit(77);
});

const build = process.env.TAVILO_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const WARM_MS = 10000, MEASURE_MS = 20000, WINDOW_MS = 5000;

async function main() {
  const link = await startLink(build);
  const linkPort = link.port;
  const pair = await BrowserPair.start({ viewerTurnPort: linkPort });
  try {
    await pair.sender.evaluate(() => window.setMoving(true));
    await pair.view();
    await sleep(WARM_MS);
    await pair.viewer.evaluate(() => window.countFrames());
    const samples = [await pair.viewer.evaluate(() => window.inboundVideo())];
    for (let t = 0; t < MEASURE_MS; t += WINDOW_MS) {
      await sleep(WINDOW_MS);
      samples.push(await pair.viewer.evaluate(() => window.inboundVideo()));
    }
    const frames = await pair.viewer.evaluate(() => window.frameTimes());

    const rates = [];
    for (let i = 1; i < samples.length; i++) {
      rates.push(((samples[i].bytes - samples[i - 1].bytes) * 8) / ((samples[i].at - samples[i - 1].at) / 1000) / 1e6);
    }
    console.log(`received video per ${WINDOW_MS / 1000} s window: ${rates.map((r) => r.toFixed(2)).join(', ')} Mbit/s`);
    let longest = 0;
    for (let i = 1; i < frames.length; i++) {
      const gap = frames[i] - frames[i - 1];
      if (gap > 500) console.log(`frame gap ${gap} ms at ${((frames[i] - frames[0]) / 1000).toFixed(1)} s`);
      longest = Math.max(longest, gap);
    }
    console.log(`${frames.length} frames decoded; longest gap ${longest} ms`);

    for (const r of rates) {
      assert(r >= 0.1, `a window received ${r.toFixed(2)} Mbit/s: the video stalled`);
      assert(r < 3.0, `a window received ${r.toFixed(2)} Mbit/s, more than the link carries: not through the emulator?`);
    }
    assert(frames.length > 0, 'no frame decoded');
    assert(longest <= 1000, `a gap of ${longest} ms between decoded frames`);
  } catch (e) {
    await pair.close();
    await link.stop();
    throw e;
  }
  await pair.close();
  const linkErr = await link.stop();
  const m = linkErr.match(/down (\d+) delivered \((\d+) bytes\), (\d+) lost, (\d+) overflowed/);
  assert(m, `no counters from linkemu: ${linkErr}`);
  console.log(`linkemu: ${linkErr.trim()}`);
  assert(Number(m[2]) > 1e6, 'hardly any traffic passed the emulator');
  assert(Number(m[3]) > 0, 'the emulator lost nothing: not its traffic?');
  console.log('PASS');
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
