#!/usr/bin/env node
// The agent's time to first frame and glass to glass set against the
// browser-to-browser baseline, both measured in this one run, interleaved
// (agent, baseline, agent, ...), for each codec (VP8, VP9).
//
// Both sides stream the same 1920x1080 picture (black, the same bands, a
// 64x64 marker at 64,64 and a 200x60 box at 1700,1000 that alternates
// between two greys every 33 ms) at up to 18 Mbit/s and 30 fps (the agent's
// "balanced" quality) in the same codec, relay only through one coturn,
// signalling through a local agent server, to a viewing page in a Chromium
// of its own. The agent's screen is a virtual display drawn by xprobe; the
// baseline's is a canvas in another Chromium process, sent by WebRTC. All of
// it runs in a network namespace of its own (needs root).
//
//   time to first frame: from the viewing page's first signalling message to
//     its first decoded frame; --runs (7) on each side, with the agent's
//     start-up moments from its log on the same wall clock;
//   glass to glass: the marker flips every 500 ms; from after the draw
//     (XSync on the agent's display, the canvas draw on the baseline's) to
//     the viewing page's video frame callback that shows it, on the wall
//     clock; --rounds (5) of --flips (20) on each side, p50 and p95 over
//     every flip and the range of the rounds' medians, and each side's p50
//     split where the frame's last packet reached the viewing page (the
//     video frame callback's receiveTime), beside the agent's stage times;
//   input to photon: a key from the viewing page (its "key" message) until
//     the video frame callback that shows the marker the key flipped: xprobe
//     flips it as soon as the key press reaches its window; --rounds of
//     --flips keys, 500 ms apart, p50 and p95. Its baseline, Chromium page to
//     page: a key message's round trip over a data channel between two peer
//     connections of a page through the same relay, plus the baseline's
//     glass to glass, both p50 of this run.
//
//   node bench/browser_baseline_bench.js [--runs 7] [--rounds 5] [--flips 20] [--codecs VP8,VP9]
'use strict';

const { BrowserPair, InPrivateNetwork } = require('../e2e/bandwidth/browser_pair');
const { have } = require('../e2e/faults/agent_rig');

for (const p of ['Xvfb', 'turnserver']) {
  if (!have(p)) { console.log(`browser_baseline_bench: skipped: ${p} is not installed`); process.exit(0); }
}
InPrivateNetwork((why) => {
  console.log(`browser_baseline_bench: skipped: ${why}`);
  process.exit(0);
});

const { RoadRig, TURN_URL, until } = require('../e2e/road/road_rig');
const { WATCH_SETTLE_MS, sleep, arg, percentile, spread, flipTimes, markerFlips, mediaLines, startupMoments } = require('./measure');

const W = 1920, H = 1080;
const MARKER = [64, 64, 64, 64];
const TICK = [1700, 1000, 200, 60];
const FILLS = [];
for (let y = 200; y < H; y += 120) FILLS.push([200, y, 1500, 60, y % 240 ? '3060a0' : 'c0c0c0']);
const BITRATE = 18000000, FPS = 30;
const STAGES = ['offer sent', 'ICE connected', 'identity accepted', 'first frame sent'];

// The agent's side: the road rig's agent, display and viewing page.
class AgentSide {
  constructor(rig, x) { this.rig = rig; this.x = x; this.moments = {}; }

  // One session from connect to first frame; its time to first frame (ms).
  async firstFrame(codec) {
    const { rig } = this;
    const log = rig.agentLog.length, events = rig.events.length;
    await rig.connect({ videoCodec: `video/${codec}` });
    await rig.waitEvent('the first frame', (e) => e.type === 'first-frame', 30000, events);
    const ms = await rig.viewer('firstFrameMs');
    const started = await rig.viewer('startedAt');
    for (const [s, at] of Object.entries(startupMoments(rig.agentLog.slice(log)))) (this.moments[s] ||= []).push(at - started);
    await this.end();
    return ms;
  }

  // Ends the page's session and waits until the agent is back to waiting.
  async end() {
    const { rig } = this;
    const from = rig.agentLog.length;
    await rig.viewer('close');
    await until('the agent to end the session', 20000,
      () => /session \S+ session\.(viewerStopped|failed)/.test(rig.agentLog.slice(from)));
    await rig.waitOnline();
  }

  async view(codec) {
    await this.rig.connect({ videoCodec: `video/${codec}` });
    await this.rig.viewer('quality', 'balanced');
    await until('decoded frames', 20000, async () => (await this.rig.framesDecoded()) > 0);
    const v = await this.rig.videoStats();
    return v ? v.mimeType : '';
  }

  async flips(n) { return markerFlips(this.rig, this.x, MARKER, [W, H], n); }

  // `n` keys from the page, each flipping the marker where it reaches the
  // X client; per key {shown, atClient}: ms from the page's send to the
  // frame that shows the flip, and to the flip itself (flipTimes).
  async keyFlips(n) {
    const { rig, x } = this;
    await x.ask(`keyflip ${MARKER.join(' ')}`);
    await rig.viewer('watchPixel', (MARKER[0] + MARKER[2] / 2) / W, (MARKER[1] + MARKER[3] / 2) / H);
    await sleep(WATCH_SETTLE_MS);
    x.events.length = 0;
    const sent = [];
    for (let i = 0; i < n; i++) {
      sent.push(await rig.page.evaluate(() => {
        const at = performance.timeOrigin + performance.now();
        window.viewerCall('key', ['KeyA', true]);
        window.viewerCall('key', ['KeyA', false]);
        return at;
      }));
      await sleep(500);
    }
    await sleep(500); // the last key's frame
    const seen = await rig.viewer('stopWatching');
    await x.ask('keyflip off');
    // One key press reaches the window for each key sent, in order.
    const flipped = x.events.map((l) => l.match(/^key \S+ flipped (white|black) (\S+)$/)).filter(Boolean);
    if (flipped.length !== n) throw new Error(`input to photon: ${flipped.length} of ${n} keys reached the window`);
    const drawn = flipped.map((m, i) => ({ white: m[1] === 'white', at: sent[i], client: Number(m[2]) - sent[i] }));
    return { times: flipTimes(drawn, seen), toClient: drawn.map((d) => d.client) };
  }
}

// The round trip (ms) of `n` key messages, 100 ms apart, over an ordered,
// reliable data channel between two peer connections of `page` through the
// relay: one end sends the agent's "key" message, the other echoes it.
function keyRoundTrips(page, n) {
  return page.evaluate(async ([url, count]) => {
    const ice = { iceServers: [{ urls: url, username: 'U', credential: 'P' }], iceTransportPolicy: 'relay' };
    const a = new RTCPeerConnection(ice), b = new RTCPeerConnection(ice);
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const ch = a.createDataChannel('qz.control.v1');
    b.ondatachannel = (e) => { e.channel.onmessage = (m) => e.channel.send(m.data); };
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    await new Promise((r) => { ch.onopen = r; });
    await new Promise((r) => setTimeout(r, 300));
    const out = [];
    for (let i = 0; i < count; i++) {
      const t0 = performance.now();
      const back = new Promise((r) => { ch.onmessage = () => r(performance.now()); });
      ch.send(JSON.stringify({ type: 'key', code: 'KeyA', down: true }));
      out.push((await back) - t0);
      await new Promise((r) => setTimeout(r, 100));
    }
    a.close();
    b.close();
    return out;
  }, [TURN_URL, n]);
}

// The baseline's side: a canvas page sending to a viewing page, each in a
// Chromium of its own.
class BaselineSide {
  constructor(pair) { this.pair = pair; }

  async setCodec(codec) {
    await this.pair.sender.evaluate((o) => window.setSendOptions(o),
      { codec: `video/${codec}`, maxBitrate: BITRATE, maxFramerate: FPS });
  }

  async firstFrame() {
    const ms = await this.pair.view();
    await this.end();
    return ms;
  }

  async end() { await this.pair.viewer.evaluate(() => window.closeView()); }

  async view() {
    await this.pair.view();
    return this.pair.viewer.evaluate(() => window.inboundCodec());
  }

  async flips(n) {
    const { sender, viewer } = this.pair;
    await viewer.evaluate(([x, y]) => window.watchMarker(x, y),
      [(MARKER[0] + MARKER[2] / 2) / W, (MARKER[1] + MARKER[3] / 2) / H]);
    await sleep(WATCH_SETTLE_MS);
    const drawn = [];
    for (let i = 0; i < n; i++) {
      drawn.push(await sender.evaluate(() => window.flip()));
      await sleep(500);
    }
    await sleep(500);
    return flipTimes(drawn, await viewer.evaluate(() => window.stopWatching()));
  }
}

function printFirstFrames(codec, who, v) {
  console.log(`${codec} ${who} time to first frame: median ${spread(v)} ms over ${v.length} runs`);
}

// `rounds` of flip times (flipTimes).
function printGlass(codec, who, rounds, flips) {
  const all = rounds.flat().map((t) => t.shown);
  if (!all.length) throw new Error(`${codec} ${who}: no flip showed in the decoded video`);
  const medians = rounds.filter((r) => r.length).map((r) => percentile(r.map((t) => t.shown), 0.5));
  console.log(`${codec} ${who} glass to glass: p50 ${percentile(all, 0.5).toFixed(1)} ms, ` +
    `p95 ${percentile(all, 0.95).toFixed(1)} ms over ${all.length} of ${rounds.length * flips} flips ` +
    `(round medians ${spread(medians)} ms)`);
  // The sending side's part and the viewing browser's, split where the
  // frame's last packet arrived.
  const split = rounds.flat().filter((t) => t.received !== null);
  if (split.length) {
    console.log(`${codec} ${who} glass to glass split: draw to received p50 ` +
      `${percentile(split.map((t) => t.received), 0.5).toFixed(1)} ms, received to shown p50 ` +
      `${percentile(split.map((t) => t.shown - t.received), 0.5).toFixed(1)} ms over ${split.length} flips`);
  }
}

async function measureCodec(codec, agent, baseline, opts) {
  await baseline.setCodec(codec);
  const ttff = { agent: [], baseline: [] };
  agent.moments = {};
  for (let i = 0; i < opts.runs; i++) {
    ttff.agent.push(await agent.firstFrame(codec));
    await sleep(300);
    ttff.baseline.push(await baseline.firstFrame());
    await sleep(300);
  }
  printFirstFrames(codec, 'agent', ttff.agent);
  printFirstFrames(codec, 'baseline', ttff.baseline);
  console.log(`${codec} agent start-up, ms from the page's first signalling message (median, range):`);
  const order = Object.keys(agent.moments).sort((a, b) => percentile(agent.moments[a], 0.5) - percentile(agent.moments[b], 0.5));
  for (const s of [...STAGES.filter((s) => !order.includes(s)), ...order]) {
    const v = agent.moments[s] || [];
    console.log(`  ${s}: ${v.length ? spread(v) : '-'} ms (${v.length} of ${opts.runs} runs)`);
  }
  const accepted = agent.moments['identity accepted'] || [], sent = agent.moments['first frame sent'] || [];
  if (accepted.length) console.log(`${codec} agent first message to identity accepted: median ${spread(accepted)} ms`);
  if (accepted.length && accepted.length === sent.length) {
    console.log(`${codec} agent identity accepted to first frame sent: median ${spread(sent.map((v, i) => v - accepted[i]))} ms`);
  }

  const agentCodec = await agent.view(codec);
  const baselineCodec = await baseline.view();
  console.log(`${codec} codecs received: agent ${agentCodec || 'unknown'}, baseline ${baselineCodec || 'unknown'}`);
  await sleep(3000);
  const g2g = { agent: [], baseline: [] };
  const flipsFrom = agent.rig.agentLog.length;
  for (let r = 0; r < opts.rounds; r++) {
    g2g.agent.push(await agent.flips(opts.flips));
    g2g.baseline.push(await baseline.flips(opts.flips));
  }
  printGlass(codec, 'agent', g2g.agent, opts.flips);
  printGlass(codec, 'baseline', g2g.baseline, opts.flips);

  const photon = [], toClient = [];
  for (let r = 0; r < opts.rounds; r++) {
    const k = await agent.keyFlips(opts.flips);
    photon.push(...k.times.map((t) => t.shown));
    toClient.push(...k.toClient);
  }
  if (!photon.length) throw new Error(`${codec} agent: no key's flip showed in the decoded video`);
  console.log(`${codec} agent input to photon: p50 ${percentile(photon, 0.5).toFixed(1)} ms, ` +
    `p95 ${percentile(photon, 0.95).toFixed(1)} ms over ${photon.length} of ${opts.rounds * opts.flips} keys ` +
    `(the key reached the X client after p50 ${percentile(toClient, 0.5).toFixed(1)} ms)`);
  const trips = await keyRoundTrips(agent.rig.page, opts.rounds * opts.flips);
  const trip = percentile(trips, 0.5), glass = percentile(g2g.baseline.flat().map((t) => t.shown), 0.5);
  console.log(`${codec} baseline input to photon: p50 ${(trip + glass).toFixed(1)} ms (a key's round trip over a ` +
    `data channel p50 ${trip.toFixed(1)} ms, p95 ${percentile(trips, 0.95).toFixed(1)} ms, plus the baseline's ` +
    `glass to glass p50 ${glass.toFixed(1)} ms)`);
  const lines = mediaLines(agent.rig.agentLog.slice(flipsFrom));
  if (lines.length) {
    const med = (k) => percentile(lines.map((l) => l[k]), 0.5).toFixed(1);
    console.log(`${codec} agent pipeline during the flips: ${med('fps')} fps, per frame capture ${med('capture')} ms, ` +
      `encode ${med('encode')} ms (medians of ${lines.length} 2-s lines)`);
  }
  await agent.end();
  await baseline.end();
}

async function main() {
  const opts = { runs: arg('--runs', 7), rounds: arg('--rounds', 5), flips: arg('--flips', 20) };
  const at = process.argv.indexOf('--codecs');
  const codecs = at > 0 ? process.argv[at + 1].split(',') : ['VP8', 'VP9'];
  const rig = await RoadRig.start({ screen: `${W}x${H}`, env: { TAVILO_DEBUG_MEDIA: '1' } });
  let pair = null;
  try {
    const x = await rig.xprobe();
    await x.ask(`window 0 0 ${W} ${H}`);
    for (const f of FILLS) await x.ask(`fill ${f.join(' ')}`);
    await x.ask(`tick ${TICK.join(' ')}`);
    await rig.openViewer();
    pair = await BrowserPair.start({ turn: false, twoBrowsers: true, verbose: Boolean(process.env.TAVILO_BENCH_VERBOSE) });
    await pair.sender.evaluate((fills) => window.drawScreen(fills), FILLS);
    await pair.sender.evaluate((rect) => window.setTickBox(rect), TICK);
    const agent = new AgentSide(rig, x), baseline = new BaselineSide(pair);
    for (const codec of codecs) await measureCodec(codec, agent, baseline, opts);
  } catch (e) {
    await rig.dump(e);
    throw e;
  } finally {
    if (pair) await pair.close();
    await rig.close();
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
