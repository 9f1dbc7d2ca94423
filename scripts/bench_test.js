#!/usr/bin/env node
// scripts/bench.js judges each figure against its goal: fake programs print
// known figures, and the verdicts printed are checked; every figure of
// bench/figures.json has a goal and something to be set against; and marker
// flips are matched to what a viewing page saw.
'use strict';

const assert = require('assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');

function checkTable() {
  const table = JSON.parse(fs.readFileSync(path.join(root, 'bench', 'figures.json'), 'utf8')).programs;
  for (const [program, spec] of Object.entries(table)) {
    assert(Array.isArray(spec.figures) && spec.figures.length, `${program}: no figures`);
    for (const f of spec.figures) {
      const at = `${program}: ${f.name}`;
      assert.strictEqual(typeof f.goal, 'number', `${at}: no goal`);
      assert(f.goal > 0, `${at}: goal ${f.goal}`);
      assert(f.baseline, `${at}: nothing to set it against`);
      assert(f.baselineName, `${at}: its baseline is not named`);
      for (const src of [f.value, f.baseline]) {
        if (src.pattern) assert.doesNotThrow(() => new RegExp(src.pattern, 'm'), `${at}: pattern ${src.pattern}`);
        if (src.program) assert(table[src.program], `${at}: reads ${src.program}, which is not listed`);
      }
      if (spec.script) assert(fs.existsSync(path.join(root, spec.script)), `${program}: ${spec.script} is missing`);
    }
  }
}

// Each case: what a fake program prints, the figure as the table has it,
// and the verdict the figure's line must end with.
const cases = [
  { name: 'lower is better, within the goal', out: 'ours 9\nbase 10', figure: { goal: 1.0 }, verdict: /goal at most 1x met$/ },
  { name: 'lower is better, past the goal', out: 'ours 13\nbase 10', figure: { goal: 1.2 }, verdict: /goal at most 1.2x MISSED$/ },
  { name: 'exactly at the goal', out: 'ours 12\nbase 10', figure: { goal: 1.2 }, verdict: /met$/ },
  { name: 'higher is better, above it', out: 'ours 11\nbase 10', figure: { goal: 1.0, higher: true }, verdict: /goal at least 1x met$/ },
  { name: 'higher is better, below it', out: 'ours 7\nbase 10', figure: { goal: 0.8, higher: true }, verdict: /goal at least 0.8x MISSED$/ },
  { name: 'a fixed target', out: 'ours 0.5', figure: { goal: 1.0, baseline: { fixed: 1 } }, verdict: /met$/ },
  { name: 'a fixed target missed', out: 'ours 1.5', figure: { goal: 1.0, baseline: { fixed: 1 } }, verdict: /MISSED$/ },
  { name: 'no goal', out: 'ours 1\nbase 1', figure: {}, verdict: /no goal set in bench\/figures.json$/ },
  { name: 'the baseline not printed', out: 'ours 1', figure: { goal: 1.0 }, verdict: /goal not judged \(its baseline was not measured\)$/ },
  { name: 'the value not printed', out: 'base 1', figure: { goal: 1.0 }, verdict: /not measured \(see the output above\)$/ },
  { name: 'thousands separators', out: 'ours 1,100\nbase 1,000', figure: { goal: 1.05 }, verdict: /MISSED$/ },
];

function checkVerdicts() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavilo-bench-test-'));
  try {
    const programs = {};
    cases.forEach((c, i) => {
      const name = `fake${i}`;
      fs.writeFileSync(path.join(dir, name), `#!/bin/sh\nprintf '%s\\n' '${c.out.split('\n').join("' '")}'\n`, { mode: 0o755 });
      programs[name] = { figures: [{ name: c.name, unit: 'ms', value: { pattern: '^ours (\\S+)' },
        baseline: { pattern: '^base (\\S+)' }, baselineName: 'base', ...c.figure }] };
    });
    // A helper that runs only under another benchmark is left out of --all.
    fs.writeFileSync(path.join(dir, 'helper'), '#!/bin/sh\necho helper ran\nexit 1\n', { mode: 0o755 });
    const tableFile = path.join(dir, 'figures.json');
    fs.writeFileSync(tableFile, JSON.stringify({ helpers: { helper: 'run by another' }, programs }));
    const r = spawnSync(process.execPath, [path.join(__dirname, 'bench.js'), dir, '--all', 'helper', ...Object.keys(programs)],
      { encoding: 'utf8', env: { ...process.env, TAVILO_BENCH_FIGURES: tableFile } });
    assert.strictEqual(r.status, 0, r.stderr);
    assert(!/helper ran|=== helper/.test(r.stdout), `the helper ran:\n${r.stdout}`);
    const lines = r.stdout.split('\n');
    cases.forEach((c, i) => {
      const at = lines.indexOf(`fake${i}: ${c.name}`);
      assert(at >= 0, `${c.name}: no line in\n${r.stdout}`);
      assert.match(lines[at + 1], c.verdict, c.name);
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Marker flips matched to what the viewing page saw: a change shows the
// latest flip to its colour drawn before it, each flip once; a flip merged
// with the next has no time; the arrival splits it when the page tells it.
function checkFlipTimes() {
  const { flipTimes } = require('../bench/measure');
  const drawn = [{ white: true, at: 1000 }, { white: false, at: 1500 }, { white: true, at: 2000 },
    { white: false, at: 2010 }, { white: true, at: 2500 }];
  const seen = [{ white: true, at: 1060, received: 1020 }, { white: false, at: 1555, received: null },
    { white: false, at: 2070, received: 2040 }, { white: true, at: 2562, received: 2530 }];
  assert.deepStrictEqual(flipTimes(drawn, seen), [
    { shown: 60, received: 20 },
    { shown: 55, received: null },
    { shown: 60, received: 30 }, // the white at 2000 was never shown apart from the black after it
    { shown: 62, received: 30 },
  ]);
  // A change seen again before another flip counts once.
  assert.deepStrictEqual(flipTimes(drawn.slice(0, 1), [{ white: true, at: 1050 }, { white: false, at: 1100 },
    { white: true, at: 1150 }]), [{ shown: 50, received: null }]);
}

checkTable();
checkVerdicts();
checkFlipTimes();
console.log('ok');
