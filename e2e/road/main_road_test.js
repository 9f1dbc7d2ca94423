#!/usr/bin/env node
// The main road as a person travels it, against the agent of the local
// build: the computer is added (approval, then "yes" at the allow question),
// the viewer page connects and verifies the computer's identity, sees the
// screen (frames keep coming, and pictures an X client drew at known places
// show there), drives it (a key typed in the page reaches the X client's
// window, the pointer moves and clicks there), exchanges the clipboard both
// ways, and the session ends from the page and from the computer
// (`disconnect`); pausing remote access ends the session and refuses the
// next, resuming lets it in again. Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const { spawn } = require('child_process');
const { RoadRig, RoadNetwork, until, sleep, step } = require('./road_rig');

RoadNetwork();

const W = 1280, H = 720;
// Pictures the X client draws, in screen pixels, with the colour expected.
const BOXES = [
  { x: 160, y: 120, w: 240, h: 180, rgb: 'ff0000', want: [255, 0, 0] },
  { x: 800, y: 400, w: 240, h: 180, rgb: '00ff00', want: [0, 255, 0] },
  { x: 560, y: 80, w: 160, h: 160, rgb: '0000ff', want: [0, 0, 255] },
];

function near(got, want, slack = 70) {
  return got && got.every((v, i) => Math.abs(v - want[i]) <= slack);
}

function xclip(args, input) {
  return new Promise((res, rej) => {
    const c = spawn('xclip', ['-selection', 'clipboard', ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '', err = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { err += d; });
    c.on('exit', (code) => (code === 0 ? res(out) : rej(new Error(`xclip ${args.join(' ')}: ${err}`))));
    if (input !== undefined) c.stdin.end(input); else c.stdin.end();
  });
}


async function main() {
  const rig = await RoadRig.start({ screen: `${W}x${H}` });
  let owner = null;
  try {
    const x = await rig.xprobe();
    await x.ask(`window 0 0 ${W} ${H}`);
    for (const b of BOXES) await x.ask(`fill ${b.x} ${b.y} ${b.w} ${b.h} ${b.rgb}`);
    await rig.openViewer();

    await step('the page connects and verifies the computer', async () => {
      await rig.connect();
      await rig.waitEvent('session.started', (e) => e.type === 'signal' && e.msg.type === 'session.started', 20000);
      const s = await rig.command(['status']);
      assert.equal(s.code, 0, s.out);
    });

    await step('the screen shows, with the X client\'s pictures in place', async () => {
      await until('decoded frames', 20000, async () => (await rig.framesDecoded()) > 0);
      const before = await rig.framesDecoded();
      // A still screen still brings frames now and then; a change brings one at once.
      await x.ask(`fill 40 600 80 80 ffffff`);
      await until('more decoded frames', 15000, async () => (await rig.framesDecoded()) > before);
      for (const b of BOXES) {
        const cx = (b.x + b.w / 2) / W, cy = (b.y + b.h / 2) / H;
        await until(`the ${b.rgb} box at ${b.x},${b.y}`, 15000, async () => near(await rig.viewer('pixel', cx, cy), b.want));
      }
      // And the black between them is black.
      assert(near(await rig.viewer('pixel', 0.5, 0.02), [0, 0, 0]), 'the background is not black');
    });

    await step('a key typed in the page reaches the X window', async () => {
      x.events.length = 0;
      assert(await rig.viewer('key', 'KeyQ', true));
      assert(await rig.viewer('key', 'KeyQ', false));
      await until('the key in the X window', 10000, () => x.events.includes('key q'));
    });

    await step('the pointer moves and clicks', async () => {
      x.events.length = 0;
      assert(await rig.viewer('pointer', 'move', 0.25, 0.75));
      await until('the pointer at 320,540', 10000, async () => {
        const [, px, py] = (await x.ask('pointer')).split(' ').map(Number);
        return Math.abs(px - 320) <= 2 && Math.abs(py - 540) <= 2;
      });
      assert(await rig.viewer('pointer', 'down', 0.25, 0.75, 0));
      assert(await rig.viewer('pointer', 'up', 0.25, 0.75, 0));
      await until('the click in the X window', 10000, () => x.events.some((e) => /^button 1 3(19|20|21) 5(39|40|41)$/.test(e)));
    });

    await step('the clipboard goes both ways', async () => {
      const fromPage = `from the viewer ${Date.now()}`;
      const r = await rig.viewer('sendClipboardText', fromPage);
      assert.equal(r.error, '', `the computer refused the text: ${r.error}`);
      await until('the text on the X clipboard', 10000, async () => (await xclip(['-o']).catch(() => '')) === fromPage);

      const fromX = `from the computer ${Date.now()}`;
      owner = spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
      owner.stdin.end(fromX);
      const want = require('crypto').createHash('sha256').update(fromX).digest('hex');
      await until('the X client\'s text in the page', 15000, async () => {
        const c = await rig.viewer('clipboard');
        if (c && c.sha256 === want) return true;
        await rig.viewer('requestClipboard');
        return false;
      });
    });

    await step('the page ends the session', async () => {
      const from = rig.events.length;
      await rig.viewer('close');
      await until('the agent to log the end', 20000, () => /session \S+ session\.viewerStopped/.test(rig.agentLog) ||
        /session \S+ session\.failed/.test(rig.agentLog));
      await rig.waitOnline();
      assert(!rig.events.slice(from).some((e) => e.type === 'identity-refused'));
    });

    await step('the computer ends the session (disconnect)', async () => {
      await rig.connect();
      const from = rig.events.length;
      const d = await rig.command(['disconnect']);
      assert.equal(d.code, 0, d.out);
      await rig.waitEvent('session.hostStopped in the page',
        (e) => e.type === 'signal' && e.msg.type === 'session.hostStopped', 20000, from);
      await rig.waitOnline();
    });

    await step('pausing ends the session and refuses the next; resuming lets it in', async () => {
      await rig.connect();
      const p = await rig.command(['pause']);
      assert.equal(p.code, 0, p.out);
      await until('the session to end', 20000, async () => (await rig.viewer('state')).connection !== 'connected');
      const accessed = async (paused) => {
        const s = await rig.state();
        const m = (s.hostMessages[rig.deviceID] || []).filter((e) => e.type === 'access.state').pop();
        return m && m.paused === paused;
      };
      await until('the paused access state at the server', 10000, () => accessed(true));
      const st = await rig.command(['status']);
      assert.match(st.out, /"paused":\s*true|Paused/);

      const from = rig.events.length;
      await rig.viewer('connect', {});
      await sleep(5000);
      assert(!rig.events.slice(from).some((e) => e.type === 'offer'), 'a paused computer offered a session');

      const r = await rig.command(['resume']);
      assert.equal(r.code, 0, r.out);
      await until('the resumed access state at the server', 10000, () => accessed(false));
      await rig.connect();
      await until('decoded frames after resuming', 20000, async () => (await rig.framesDecoded()) > 0);
    });
    console.log('PASS');
  } catch (e) {
    await rig.dump(e);
    throw e;
  } finally {
    if (owner) owner.kill('SIGKILL');
    await rig.close();
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
