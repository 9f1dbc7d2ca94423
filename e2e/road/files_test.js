#!/usr/bin/env node
// Files both ways between the viewer page and the agent of the local build:
// a 64 MiB file and a folder of 50 small files in three levels reach the
// Downloads folder intact, over binary frames and then over JSON chunks (a
// page that does not offer binary); a name already there gets "name 2.ext";
// a file picked on the computer (the picker scripted) reaches the page
// intact; an upload cut by a viewer reconnect goes on and ends intact; an
// upload whose folder is a link to /etc is refused and nothing outside the
// Downloads folder changes. Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { RoadRig, RoadNetwork, until, step } = require('./road_rig');

RoadNetwork();

const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

function writeRandom(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, 'w');
  for (let left = size; left > 0;) {
    const n = Math.min(left, 1 << 20);
    fs.writeSync(fd, crypto.randomBytes(n));
    left -= n;
  }
  fs.closeSync(fd);
}

// 50 files in three levels below `root`: top/, top/mid/, top/mid/low/.
function writeFolder(root) {
  const out = [];
  for (let i = 0; i < 50; i++) {
    const level = ['', 'mid/', 'mid/low/'][i % 3];
    const rel = `${path.basename(root)}/${level}f${i}.bin`;
    writeRandom(path.join(path.dirname(root), rel), 1000 + i * 37);
    out.push(rel);
  }
  return out;
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tavilo-files-'));
  // The picker the agent runs: prints the path the test wrote, as zenity would.
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  const answer = path.join(work, 'pick-answer');
  fs.writeFileSync(path.join(bin, 'zenity'), `#!/bin/sh\ncat "${answer}"\n`, { mode: 0o755 });
  const rig = await RoadRig.start({ env: { PATH: `${bin}:${process.env.PATH}` } });
  const transfers = path.join(rig.home, 'Downloads', 'Tavilo Transfers');
  let page;
  // Chooses files in the page's input and waits for each one's end.
  const upload = async (input, what, count, limitMs = 120000) => {
    const from = rig.events.length;
    await page.setInputFiles(input, what);
    await until(`${count} uploads to end`, limitMs, () =>
      rig.events.slice(from).filter((e) => e.type === 'file-saved' || e.type === 'file-error').length >= count);
    return rig.events.slice(from).filter((e) => e.type === 'file-saved' || e.type === 'file-error');
  };
  try {
    const big = path.join(work, 'big.bin');
    writeRandom(big, 64 << 20);
    const folder = path.join(work, 'top');
    const folderFiles = writeFolder(folder);
    page = await rig.openViewer();

    for (const binary of [true, false]) {
      const how = binary ? 'binary frames' : 'JSON chunks';
      await step(`a 64 MiB file and a folder of 50 files arrive intact over ${how}`, async () => {
        await rig.connect(binary ? {} : { capabilities: { binaryFile: false } });
        await rig.waitEvent('the files channel', (e) => e.type === 'files-attached', 20000);
        fs.rmSync(transfers, { recursive: true, force: true });
        const [saved] = await upload('#file-input', big, 1, 240000);
        assert.equal(saved.type, 'file-saved', JSON.stringify(saved));
        assert.equal(sha(path.join(transfers, 'big.bin')), sha(big));
        const ends = await upload('#folder-input', folder, 50);
        assert(ends.every((e) => e.type === 'file-saved'), JSON.stringify(ends.find((e) => e.type !== 'file-saved')));
        for (const rel of folderFiles) assert.equal(sha(path.join(transfers, rel)), sha(path.join(work, rel)), rel);
      });
    }

    await step('a name already there gets the next number', async () => {
      const [saved] = await upload('#file-input', big, 1, 240000);
      assert.equal(saved.name, 'big 2.bin', JSON.stringify(saved));
      assert.equal(sha(path.join(transfers, 'big 2.bin')), sha(big));
    });

    await step('a file picked on the computer reaches the page intact', async () => {
      await rig.connect();
      await rig.waitEvent('the files channel', (e) => e.type === 'files-attached', 20000);
      const picked = path.join(work, 'picked.bin');
      writeRandom(picked, (5 << 20) + 123);
      fs.writeFileSync(answer, `${picked}\n`);
      const from = rig.events.length;
      assert(await rig.viewer('pickFiles', false));
      const got = await rig.waitEvent('the download', (e) => e.type === 'file-received' || e.type === 'file-error',
        60000, from);
      assert.equal(got.type, 'file-received', JSON.stringify(got));
      assert.equal(got.sha256, sha(picked));
    });

    await step('an upload cut by a reconnect goes on and ends intact', async () => {
      fs.rmSync(transfers, { recursive: true, force: true });
      const from = rig.events.length;
      await page.setInputFiles('#file-input', big);
      await until('part of the file to arrive', 60000, async () =>
        (await rig.viewer('files')).some((f) => f.path === 'big.bin' && f.state === 'sending' && f.ackedBytes > 4 << 20));
      await rig.connect();
      const saved = await rig.waitEvent('the upload to end', (e) => e.type === 'file-saved' || e.type === 'file-error',
        240000, from);
      assert.equal(saved.type, 'file-saved', JSON.stringify(saved));
      assert.equal(sha(path.join(transfers, saved.name)), sha(big));
      const left = fs.readdirSync(transfers).filter((n) => n.endsWith('.part'));
      assert.deepEqual(left, [], 'no partial file is left behind');
    });

    await step('an upload into a folder that links to /etc is refused', async () => {
      const name = `tavilo-files-test-${process.pid}`;
      fs.symlinkSync('/etc', path.join(transfers, name));
      const linked = path.join(work, name);
      writeRandom(path.join(linked, 'x.conf'), 10);
      const before = fs.readdirSync('/etc').sort();
      const [end] = await upload('#folder-input', linked, 1);
      assert.equal(end.type, 'file-error', JSON.stringify(end));
      assert.equal(end.message, 'This upload path is not safe.');
      assert.deepEqual(fs.readdirSync('/etc').sort(), before);
    });
  } catch (e) {
    await rig.dump(e);
    throw e;
  } finally {
    await rig.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
