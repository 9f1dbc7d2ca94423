#!/usr/bin/env node
// Console output to the browser: `cat` of a 64 MiB text file in a console
// of the agent of the local build, until the viewer page's terminal panel
// (xterm.js in headless Chromium, relay only through coturn) has taken in
// all of it, against `cat` of the same file into a plain pseudo terminal
// read by a local reader (script(1)), in the same run, interleaved, median
// of --runs (3). The agent runs as an unprivileged user, since a root agent
// opens no console. Inside a network namespace of its own (needs root).
//
//   node bench/terminal_panel_bench.js [--mib 64] [--runs 3]
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { RoadRig, RoadNetwork, until, consoleUser } = require('../e2e/road/road_rig');
const { arg } = require('./measure');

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
  const panelTimes = [], ptyTimes = [];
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
    for (let i = 0; i < RUNS; i++) {
      const before = (await state()).shown;
      const t0 = Date.now();
      await panel('type', `cat ${file}\r`);
      await until('the file in the panel', 600000, async () => (await state()).shown - before >= expected);
      panelTimes.push(Date.now() - t0);

      const p0 = process.hrtime.bigint();
      execFileSync('script', ['-q', '-e', '-c', `cat ${file}`, '/dev/null'], { stdio: ['ignore', 'ignore', 'inherit'] });
      ptyTimes.push(Number(process.hrtime.bigint() - p0) / 1e6);
      console.log(`run ${i + 1}: console to the panel ${panelTimes[i]} ms, plain pty ${ptyTimes[i].toFixed(0)} ms`);
    }
    const a = median(panelTimes), b = median(ptyTimes);
    console.log(`console to panel: median ${a} ms (${(bytes / 1048576 / (a / 1000)).toFixed(1)} MiB/s), range ${Math.min(...panelTimes)}-${Math.max(...panelTimes)}`);
    console.log(`plain pty (local reader): median ${b.toFixed(0)} ms (${(bytes / 1048576 / (b / 1000)).toFixed(1)} MiB/s)`);
  } finally {
    await rig.close();
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
}

main().then(() => process.exit(0)).catch((e) => { console.error(e.stack || e); process.exit(1); });
