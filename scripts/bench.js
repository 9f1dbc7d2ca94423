#!/usr/bin/env node
// Runs benchmark programs and prints every figure with its baseline and
// their ratio, as bench/figures.json describes them. A program that prints
// a figure the file does not know still has its whole output shown.
// Benchmarks written as Node scripts are named in the file with "script";
// --all runs them after the programs.
//
//   node scripts/bench.js BUILD/bench [--all] PROGRAM...
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
// TAVILO_BENCH_FIGURES names another table (the script's own test uses one).
const tablePath = process.env.TAVILO_BENCH_FIGURES || path.join(root, 'bench', 'figures.json');
const file = JSON.parse(fs.readFileSync(tablePath, 'utf8'));
const table = file.programs;
// Programs that another benchmark runs, with what it sets up first.
const helpers = file.helpers || {};
let [dir, ...programs] = process.argv.slice(2);
if (programs[0] === '--all') {
  programs = [...programs.slice(1).filter((n) => !(n in helpers)), ...Object.keys(table).filter((n) => table[n].script)];
}

// The number a source names in a run's output, or null.
const outputs = {}; // program -> its run, for sources that name another program

function read(source, run) {
  if (!source) return null;
  if (source.program) run = outputs[source.program];
  if (!run) return null;
  if ('fixed' in source) return source.fixed;
  if (source.benchmark) {
    // A benchmark timed on the wall clock is named with "/real_time" after it.
    const b = run.json?.benchmarks?.find((x) => x.name.replace(/\/real_time$/, '') === source.benchmark);
    return b ? b.real_time : null;
  }
  const m = run.text.match(new RegExp(source.pattern, 'm'));
  return m ? Number(m[1].replace(/,/g, '')) : null;
}

function runProgram(name) {
  const spec = table[name] || {};
  const args = spec.googleBenchmark ? ['--benchmark_format=json'] : [];
  const started = Date.now();
  const argv = spec.script ? [process.execPath, path.join(root, spec.script)] : [path.join(dir, name)];
  const r = spawnSync(argv[0], [...argv.slice(1), ...args, ...(spec.args || [])],
    { encoding: 'utf8', maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, TAVILO_BUILD_DIR: path.resolve(dir, '..') } });
  const run = { text: r.stdout || '', status: r.status, error: r.error };
  if (spec.googleBenchmark) {
    try { run.json = JSON.parse(run.text); } catch { run.json = null; }
  }
  console.log(`\n=== ${name} (${((Date.now() - started) / 1000).toFixed(1)} s, exit ${r.status ?? r.signal})`);
  if (run.json) {
    for (const b of run.json.benchmarks || []) console.log(`${b.name}: ${b.real_time.toFixed(3)} ${b.time_unit}`);
  } else {
    process.stdout.write(run.text);
  }
  if (r.stderr) process.stdout.write(r.stderr.split('\n').map((l) => (l ? `  ${l}` : l)).join('\n'));
  return { spec, run };
}

// A goal is the largest ratio that meets it, or the smallest where more is
// better ("higher").
const meets = (f, ratio) => (f.higher ? ratio >= f.goal : ratio <= f.goal);
const goalText = (f) => `${f.higher ? 'at least' : 'at most'} ${f.goal}x`;

const fmt = (v) => (v === null || v === undefined ? '-' : Math.abs(v) >= 100 ? v.toFixed(0) : v.toPrecision(3));
const rows = [];
for (const name of programs) outputs[name] = runProgram(name).run;
for (const name of programs) {
  const spec = table[name] || {};
  const run = outputs[name];
  if (!spec.figures) {
    rows.push({ name: `${name}: (its figures are not listed in bench/figures.json; see its output above)` });
    continue;
  }
  for (const f of spec.figures) {
    const value = read(f.value, run);
    const base = read(f.baseline, run);
    const ratio = value !== null && base ? value / base : null;
    let verdict = '';
    if (f.goal === undefined) verdict = 'no goal set in bench/figures.json';
    else if (ratio !== null) verdict = meets(f, ratio) ? `goal ${goalText(f)} met` : `goal ${goalText(f)} MISSED`;
    else if (value !== null) verdict = 'goal not judged (its baseline was not measured)';
    if (value === null) {
      verdict = f.value?.program && !outputs[f.value.program] ? `not measured (${f.value.program} did not run)`
        : 'not measured (see the output above)';
    }
    rows.push({ name: `${f.value?.program || name}: ${f.name}`, value, base, baseName: f.baselineName || '', unit: f.unit, ratio, verdict });
  }
}

console.log('\n=== Figures (value, baseline measured in the same run unless a target, ratio = value / baseline)');
for (const r of rows) {
  if (r.value === undefined) { console.log(r.name); continue; }
  const base = r.base === null ? 'no baseline' : `baseline ${fmt(r.base)} ${r.unit} (${r.baseName})`;
  console.log(`${r.name}\n    ${fmt(r.value)} ${r.unit} | ${base} | ratio ${r.ratio === null ? '-' : `${r.ratio.toFixed(2)}x`}` +
    (r.verdict ? ` | ${r.verdict}` : ''));
}
