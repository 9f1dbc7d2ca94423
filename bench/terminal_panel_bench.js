#!/usr/bin/env node
// Console output to the browser: `cat` of a 64 MiB text file in a console
// of the agent of the local build, until the viewer page's terminal panel
// (xterm.js in headless Chromium, relay only through coturn) has taken in
// all of it, against `cat` of the same file into a plain pseudo terminal
// read by a local reader (script(1)), in the same run, interleaved, median
// of --runs (3). The agent runs as an unprivileged user, since a root agent
// opens no console. Inside a network namespace of its own (needs root).
//
// The baseline the panel is judged against: a data channel from another page
// (a renderer of its own) to the viewer's page through the same relay,
// carrying the same messages (terminal.output of 2048 characters, the most one may carry, the
// sender holding back at 1 MiB queued as the agent does), in the same run.
// Each run also prints the CPU the agent and Chromium's processes spent.
//
//   node bench/terminal_panel_bench.js [--mib 64] [--runs 3]
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { RoadRig, RoadNetwork, TURN_URL, until, consoleUser } = require('../e2e/road/road_rig');
const { arg, cpuTicks } = require('./measure');

RoadNetwork();

const MIB = arg('--mib', 64);
const RUNS = arg('--runs', 3);
// Lines of 99 letters and a line feed; readable by the console's user.
function makeFile() {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'terminal-bench-')), 'lines.txt');
  fs.chmodSync(path.dirname(file), 0o755);
  let line = '';
  for (let i = 0; i < 99; i++) line += String.fromCharCode(97 + (i % 26));
  const block = Buffer.from(`${line}\n`.repeat(Math.ceil((1 << 20) / 100))).subarray(0, 1 << 20);
  const fd = fs.openSync(file, 'w', 0o644);
  for (let i = 0; i < MIB; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);
  return file;
}

// A data channel through the relay from a page of its own (its own renderer)
// to the viewer's page; the ms from the first send until `count` copies of
// `text` have arrived, over an ordered, reliable channel, the sender waiting
// while 1 MiB or more is queued.
async function channelToPage(sender, receiver, text, count) {
  const gathered = (pc) => new Promise((r) => {
    if (pc.iceGatheringState === 'complete') r();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && r();
  });
  const ice = { iceServers: [{ urls: TURN_URL, username: 'U', credential: 'P' }], iceTransportPolicy: 'relay' };
  const offer = await sender.evaluate(async ([config, gatheredText]) => {
    window.benchPc = new RTCPeerConnection(config);
    window.benchCh = window.benchPc.createDataChannel('bench');
    await window.benchPc.setLocalDescription(await window.benchPc.createOffer());
    await eval(gatheredText)(window.benchPc);
    return window.benchPc.localDescription.toJSON();
  }, [ice, gathered.toString()]);
  const answer = await receiver.evaluate(async ([config, gatheredText, desc, total]) => {
    const pc = new RTCPeerConnection(config);
    window.benchPc = pc;
    window.benchGot = new Promise((resolve) => {
      pc.ondatachannel = (e) => {
        let n = 0;
        e.channel.onmessage = () => { if (++n >= total) resolve(performance.timeOrigin + performance.now()); };
      };
    });
    await pc.setRemoteDescription(desc);
    await pc.setLocalDescription(await pc.createAnswer());
    await eval(gatheredText)(pc);
    return pc.localDescription.toJSON();
  }, [ice, gathered.toString(), offer, count]);
  const t0 = await sender.evaluate(async ([desc, msg, total]) => {
    const ch = window.benchCh;
    await window.benchPc.setRemoteDescription(desc);
    if (ch.readyState !== 'open') await new Promise((r) => { ch.onopen = r; });
    ch.bufferedAmountLowThreshold = (1 << 20) - 1;
    const start = performance.timeOrigin + performance.now();
    for (let sent = 0; sent < total;) {
      if (ch.bufferedAmount >= 1 << 20) {
        await new Promise((r) => { ch.onbufferedamountlow = r; });
        continue;
      }
      ch.send(msg);
      sent++;
    }
    return start;
  }, [answer, text, count]);
  const t1 = await receiver.evaluate(() => window.benchGot);
  await sender.evaluate(() => window.benchPc.close());
  await receiver.evaluate(() => window.benchPc.close());
  return t1 - t0;
}

// CPU seconds so far of the agent and of this process's Chromium, by kind.
function cpuNow(agentPid) {
  const out = { agent: cpuTicks(agentPid) / 100 };
  const parent = new Map(), argv = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      argv.set(Number(d), fs.readFileSync(`/proc/${d}/cmdline`, 'utf8'));
    } catch { /* gone */ }
  }
  const ours = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 10; p = parent.get(p), hops++) if (p === process.pid) return true;
    return false;
  };
  for (const [pid, a] of argv) {
    if (!/chromium|chrome/.test(a.split('\0')[0]) || !ours(pid)) continue;
    let t;
    try { t = cpuTicks(pid) / 100; } catch { continue; }
    // Chromium rewrites its command line as one line, words split by blanks.
    const type = (a.match(/--type=([^\s\0]+)/) || [null, 'browser'])[1];
    const kind = type === 'utility' ? (a.match(/--utility-sub-type=([^\s\0.]+)/) || [null, 'utility'])[1] : type;
    out[kind] = (out[kind] || 0) + t;
  }
  return out;
}

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const file = makeFile();
  const bytes = fs.statSync(file).size;
  // The terminal turns each line feed into a carriage return and a line feed;
  // each 1 MiB block ends in a part line.
  const newlines = MIB * Math.floor((1 << 20) / 100);
  const expected = bytes + newlines;
  const rig = await RoadRig.start({ user: consoleUser() });
  const panel = (fn, ...args) => rig.page.evaluate(([f, a]) => window.terminalPanel[f](...(a || [])), [fn, args]);
  const state = () => panel('state');
  const panelTimes = [], ptyTimes = [], channelTimes = [];
  try {
    await rig.openViewer();
    await rig.connect();
    const r = await rig.command(['allow-terminal', 'on']);
    if (r.code !== 0) throw new Error(`allow-terminal on: ${r.out}`);
    await until('the console state allowed', 20000, async () => {
      await panel('list');
      return (await state()).allowed;
    });
    await panel('open');
    await until('a console attached', 20000, async () => (await state()).current);
    // The agent's messages: the console's id and 2048 characters of output.
    const id = (await state()).current;
    const text = JSON.stringify({ type: 'terminal.output', id, data: 'x'.repeat(2048) });
    const messages = Math.ceil(expected / 2048);
    const sender = await rig.page.context().newPage();
    for (let i = 0; i < RUNS; i++) {
      const { shown: before, outputs: outputsBefore } = await state();
      if ((await state()).received !== before) throw new Error('the panel has output it has not shown');
      const c0 = cpuNow(rig.agent.pid);
      const t0 = Date.now();
      await panel('type', `cat ${file}\r`);
      let arrived = 0, outputs = 0;
      await until('the file in the panel', 600000, async () => {
        const st = await state();
        if (!arrived && st.received - before >= expected) {
          arrived = Date.now() - t0;
          outputs = st.outputs - outputsBefore;
        }
        return st.shown - before >= expected;
      });
      panelTimes.push(Date.now() - t0);
      const c1 = cpuNow(rig.agent.pid);
      const cpu = Object.keys(c1).map((k) => `${k} ${(c1[k] - (c0[k] || 0)).toFixed(1)} s`).join(', ');

      channelTimes.push(await channelToPage(sender, rig.page, text, messages));

      const p0 = process.hrtime.bigint();
      execFileSync('script', ['-q', '-e', '-c', `cat ${file}`, '/dev/null'], { stdio: ['ignore', 'ignore', 'inherit'] });
      ptyTimes.push(Number(process.hrtime.bigint() - p0) / 1e6);
      console.log(`run ${i + 1}: console to the panel ${panelTimes[i]} ms (all of it arrived after ${arrived} ms ` +
        `in ${outputs} messages; CPU: ${cpu}), ` +
        `data channel ${channelTimes[i].toFixed(0)} ms, plain pty ${ptyTimes[i].toFixed(0)} ms`);
    }
    const a = median(panelTimes), b = median(ptyTimes), c = median(channelTimes);
    console.log(`console to panel: median ${a} ms (${(bytes / 1048576 / (a / 1000)).toFixed(1)} MiB/s), range ${Math.min(...panelTimes)}-${Math.max(...panelTimes)}`);
    console.log(`data channel, page to the viewer's page, ${messages} messages of ${text.length} bytes: median ${c.toFixed(0)} ms ` +
      `(${(messages * text.length / 1048576 / (c / 1000)).toFixed(1)} MiB/s)`);
    console.log(`plain pty (local reader): median ${b.toFixed(0)} ms (${(bytes / 1048576 / (b / 1000)).toFixed(1)} MiB/s)`);
  } finally {
    await rig.close();
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
