#!/usr/bin/env node
// Runs benchmark programs and prints every figure with its baseline and
// their ratio, as bench/figures.json describes them. A program that prints
// a figure the file does not know still has its whole output shown.
//
//   node scripts/bench.js BUILD/bench PROGRAM...
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const [dir, ...programs] = process.argv.slice(2);
const table = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'bench', 'figures.json'), 'utf8')).programs;

// The number a source names in a run's output, or null.
function read(source, run) {
  if (!source) return null;
  if ('fixed' in source) return source.fixed;
  if (source.benchmark) {
    const b = run.json?.benchmarks?.find((x) => x.name === source.benchmark);
    return b ? b.real_time : null;
  }
  const m = run.text.match(new RegExp(source.pattern, 'm'));
  return m ? Number(m[1].replace(/,/g, '')) : null;
}

function runProgram(name) {
  const spec = table[name] || {};
  const args = spec.googleBenchmark ? ['--benchmark_format=json'] : [];
  const started = Date.now();
  const r = spawnSync(path.join(dir, name), [...args, ...(spec.args || [])],
    { encoding: 'utf8', maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'pipe'] });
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

const fmt = (v) => (v === null || v === undefined ? '-' : Math.abs(v) >= 100 ? v.toFixed(0) : v.toPrecision(3));
const rows = [];
for (const name of programs) {
  const { spec, run } = runProgram(name);
  if (!spec.figures) {
    rows.push({ name: `${name}: (its figures are not listed in bench/figures.json; see its output above)` });
    continue;
  }
  for (const f of spec.figures) {
    const value = read(f.value, run);
    const base = read(f.baseline, run);
    const ratio = value !== null && base ? value / base : null;
    let verdict = '';
    if (f.goal !== undefined && ratio !== null) verdict = ratio <= f.goal ? `goal ${f.goal}x met` : `goal ${f.goal}x MISSED`;
    if (value === null) verdict = 'not measured (see the output above)';
    rows.push({ name: `${name}: ${f.name}`, value, base, baseName: f.baselineName || '', unit: f.unit, ratio, verdict });
  }
}

console.log('\n=== Figures (value, baseline measured in the same run unless a target, ratio = value / baseline)');
for (const r of rows) {
  if (r.value === undefined) { console.log(r.name); continue; }
  const base = r.base === null ? 'no baseline' : `${fmt(r.base)} ${r.unit} (${r.baseName})`;
  console.log(`${r.name}\n    ${fmt(r.value)} ${r.unit} | baseline ${base} | ratio ${r.ratio === null ? '-' : `${r.ratio.toFixed(2)}x`}` +
    (r.verdict ? ` | ${r.verdict}` : ''));
}
