#!/usr/bin/env node
// A browser session with the machine-wide install, as a person uses it:
// the computer is added through the service tray's add; the viewer page
// connects; the connection notice shows on the X screen; the page decodes
// the console host's screen as H.264; a key typed in the page reaches an X
// window; the clipboard goes both ways and a file both ways through the
// owner helper; a console opens through the bridge as the owner; the
// page's secure-attention request sends one secure attention sequence;
// Disconnect clicked on the notice bar ends the session ("session.failed",
// capture-stopped) and a new session shows the notice again; and when the console host is killed mid-session, the
// host service starts it again, the notice shows again and the video
// resumes within 5 s. Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { MachineRig, MachineNetwork, exchange, until, step } = require('./machine_rig');

MachineNetwork();

const W = 1280, H = 720;
// The notice bar, full (560 x 54) or compact after 5 s (260 x 44), at the
// top centre 12 below the top: its fill just inside its top edge, above
// its text, is the same in both.
const NOTICE = { x: W / 2, y: 12 + 3, fill: '1b2220' };
// The full bar is 560 x 54; its Disconnect button 96 x 30, 12 from its right
// end, centred in its height. Left of the compact bar only the full one fills.
const FULL_LEFT = (W - 560) / 2;
const DISCONNECT = { x: FULL_LEFT + 560 - 12 - 48, y: 12 + 27 };
const FULL_ONLY = { x: (W - 260) / 2 - 20, y: NOTICE.y };

const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');

async function main() {
  const rig = await MachineRig.start({ screen: `${W}x${H}` });
  let owner = null;  // the X client that holds the clipboard
  try {
    const x = await rig.xprobe();
    await x.ask(`window 0 0 ${W} ${H}`);
    await x.ask('fill 160 120 240 180 ff0000');
    const noticeShown = async () => (await x.ask(`pixel ${NOTICE.x} ${NOTICE.y}`)) === `pixel ${NOTICE.fill}`;

    await step('the computer is added through the service tray', async () => {
      await rig.waitRunning('host');
      await rig.waitRunning('broker');
      await rig.startTray();
      await rig.addThroughTray();
      const s = await rig.brokerStatus();
      assert.equal(s.enrolled, true);
    });

    await step('a session shows the notice on the X screen', async () => {
      assert(!(await noticeShown()), 'a notice before any session');
      await rig.openViewer();
      await rig.connect({ videoCodec: 'video/h264' });
      await until('the notice bar in a grab of the screen', 15000, noticeShown);
    });

    await step('the page decodes the screen as H.264', async () => {
      await until('decoded frames', 20000, async () => (await rig.framesDecoded()) > 0);
      const v = await rig.videoStats();
      assert.equal(v.mimeType.toLowerCase(), 'video/h264', JSON.stringify(v));
      await until('the red box', 15000, async () => {
        const p = await rig.viewer('pixel', (160 + 120) / W, (120 + 90) / H);
        return p && p[0] > 180 && p[1] < 80 && p[2] < 80;
      });
    });

    await step('a key typed in the page reaches the X window', async () => {
      x.events.length = 0;
      assert(await rig.viewer('key', 'KeyQ', true));
      assert(await rig.viewer('key', 'KeyQ', false));
      await until('the key in the X window', 10000, () => x.events.includes('key q'));
    });

    await step('the clipboard goes both ways through the owner helper', async () => {
      const fromPage = `from the viewer ${Date.now()}`;
      const r = await rig.viewer('sendClipboardText', fromPage);
      assert.equal(r.error, '', `the computer refused the text: ${r.error}`);
      const xclip = () => execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 5000,
        stdio: ['ignore', 'pipe', 'ignore'] });
      await until('the text on the X clipboard', 10000, () => { try { return xclip() === fromPage; } catch { return false; } });

      const fromX = `from the computer ${Date.now()}`;
      owner = spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
      owner.stdin.end(fromX);
      await until('the X client\'s text in the page', 15000, async () => {
        const c = await rig.viewer('clipboard');
        if (c && c.sha256 === sha(fromX)) return true;
        await rig.viewer('requestClipboard');
        return false;
      });
    });

    await step('a file goes both ways, to and from the owner\'s folders', async () => {
      await rig.waitEvent('the files channel', (e) => e.type === 'files-attached', 20000);
      const up = path.join(rig.home, 'up.bin');
      const upData = crypto.randomBytes(300000);
      fs.writeFileSync(up, upData);
      let from = rig.events.length;
      await rig.page.setInputFiles('#file-input', up);
      const saved = await rig.waitEvent('the upload to end', (e) => e.type === 'file-saved' || e.type === 'file-error',
        60000, from);
      assert.equal(saved.type, 'file-saved', JSON.stringify(saved));
      const arrived = path.join(rig.ownerHome, 'Downloads', 'Tavilo Transfers', saved.name);
      assert.equal(sha(fs.readFileSync(arrived)), sha(upData));
      assert.equal(fs.statSync(arrived).uid, rig.ownerUid, 'the upload is not the owner\'s');

      // The desktop's file picker, as the owner helper starts it, answers
      // with a file of the owner's.
      const picked = path.join(rig.ownerHome, 'picked.bin');
      const pickedData = crypto.randomBytes(200000);
      fs.writeFileSync(picked, pickedData);
      fs.chownSync(picked, rig.ownerUid, rig.ownerGid);
      fs.writeFileSync(path.join(rig.ownerHome, 'bin', 'zenity'), `#!/bin/sh\necho '${picked}'\n`, { mode: 0o755 });
      from = rig.events.length;
      assert(await rig.viewer('pickFiles', false));
      const got = await rig.waitEvent('the download', (e) => e.type === 'file-received' || e.type === 'file-error',
        60000, from);
      assert.equal(got.type, 'file-received', JSON.stringify(got));
      assert.equal(got.sha256, sha(pickedData));
    });

    await step('a console opens through the bridge as the owner', async () => {
      const a = await exchange(rig.data('run/control.sock'), { command: 'allow-terminal', on: true });
      assert(a.ok, JSON.stringify(a));
      const panel = (fn, ...args) => rig.page.evaluate(([f, v]) => window.terminalPanel[f](...(v || [])), [fn, args]);
      await panel('list');
      await until('the console list', 20000, async () => (await panel('state')).allowed);
      await panel('open');
      await until('the console attached', 20000, async () => (await panel('state')).current);
      await panel('type', 'echo "$((6*7)) $(id -un)"\r');
      const want = new RegExp(`^42 ${rig.owner}\\s*$`, 'm');
      await until(`"42 ${rig.owner}" in the panel`, 20000, async () => want.test(await panel('text')));
    });

    await step('the page\'s secure-attention request sends one sequence', async () => {
      const sas = path.join(rig.root, 'Windows', 'recorders', 'sas.log');
      assert(!fs.existsSync(sas), 'a sequence before any request');
      const from = rig.events.length;
      assert(await rig.viewer('control', { type: 'secure-attention' }));
      const r = await rig.waitEvent('the secure-attention result',
        (e) => e.type === 'message' && e.msg && e.msg.type === 'secure-attention-result', 15000, from);
      assert.equal(r.msg.error, undefined, `the request failed: ${r.msg.error}`);
      await until('the sequence on record', 10000, () => fs.existsSync(sas));
      assert.equal(fs.readFileSync(sas, 'utf8').trim().split('\n').length, 1);
    });

    await step('Disconnect on the notice bar ends the session; a new one shows the notice again', async () => {
      // A new session puts the full bar up; it is clicked before it turns
      // compact, which hides itself while the owner's tray gives them a
      // disconnect of their own.
      await rig.connect({ videoCodec: 'video/h264' });
      await until('the full notice', 5000, async () => (await x.ask(`pixel ${FULL_ONLY.x} ${FULL_ONLY.y}`)) === `pixel ${NOTICE.fill}`);
      const from = rig.events.length;
      await x.ask(`click ${DISCONNECT.x} ${DISCONNECT.y}`);
      await until('the notice gone', 3000, async () => !(await noticeShown()));
      // Without the notice the console host serves no screen: the session
      // fails as when the desktop goes away, and the page ends it.
      const ended = await rig.waitEvent('the end in the page', (e) => e.type === 'ended', 10000, from);
      assert.equal(ended.endType, 'session.failed', JSON.stringify(ended));
      assert(rig.events.slice(from).some((e) => e.type === 'state' && e.state === 'ended'), 'the page does not show the end');
      const signal = rig.events.slice(from).find((e) => e.type === 'signal' && e.msg.type === 'session.failed');
      assert.equal(signal && signal.msg.reason, 'capture-stopped', JSON.stringify(signal));
      await rig.connect({ videoCodec: 'video/h264' });
      await until('the notice bar again', 5000, noticeShown);
    });

    await step('a killed console host is back, with the notice and the video', async () => {
      const before = rig.consoleHostPid();
      assert(before, 'no console host runs');
      process.kill(before, 'SIGKILL');
      const killed = Date.now();
      await until('a new console host', 20000, () => { const p = rig.consoleHostPid(); return p && p !== before; });
      await until('the notice again', 5000, noticeShown);
      // A box drawn after the kill reaches the page: the video comes from
      // the new console host.
      await x.ask('fill 40 600 80 80 00ff00');
      await until('the green box in the page', Math.max(0, 5000 - (Date.now() - killed)), async () => {
        const p = await rig.viewer('pixel', (40 + 40) / W, (600 + 40) / H);
        return p && p[1] > 180 && p[0] < 80 && p[2] < 80;
      });
      const resumed = Date.now() - killed;
      console.log(`video resumed ${resumed} ms after the kill`);
      assert(resumed <= 5000, `the video resumed ${resumed} ms after the kill`);
    });
    console.log('PASS');
  } catch (e) {
    await rig.dump(e);
    throw e;
  } finally {
    if (owner) owner.kill();
    await rig.close();
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
