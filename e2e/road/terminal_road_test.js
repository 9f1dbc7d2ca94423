#!/usr/bin/env node
// Consoles from the viewer page's terminal panel, against the agent of the
// local build run as an unprivileged user: with the terminal switch off the
// panel hears "not allowed" and open is refused; with it on the panel opens
// a console, types into it and reads the answer, follows the panel's size,
// leaves, and after connecting again re-attaches with the output replayed;
// a console-only session (no desktop) does the same; eight consoles open
// and a ninth is refused. Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const { RoadRig, RoadNetwork, until, step, consoleUser } = require('./road_rig');

RoadNetwork();

async function main() {
  const rig = await RoadRig.start({ user: consoleUser() });
  const panel = (fn, ...args) => rig.page.evaluate(([f, a]) => window.terminalPanel[f](...(a || [])), [fn, args]);
  const panelState = () => panel('state');
  const screenHas = async (re) => re.test(await panel('text'));
  const waitError = (text) => until(`"${text}" in the panel`, 20000,
    async () => (await panelState()).errors.some((e) => e.message === text));
  const openOne = async () => {
    const before = (await panelState()).current;
    await panel('open');
    return until('the new console attached', 20000, async () => {
      const s = await panelState();
      return s.current && s.current !== before ? s.current : null;
    });
  };
  // Connects a fresh page (nothing left of the last one) and waits for the
  // console list.
  const reconnect = async (opts = {}) => {
    await rig.viewer('close');
    await rig.page.reload();
    await until('the panel', 10000, () => rig.page.evaluate(() => Boolean(window.terminalPanel)));
    await rig.connect(opts);
    await panel('list');
    await until('the console list', 20000, async () => (await panelState()).allowed);
  };

  try {
    await rig.openViewer();
    let id;

    await step('with the switch off the panel hears "not allowed" and open is refused', async () => {
      await rig.connect();
      await panel('list');
      await waitError('Terminal access is off.');
      assert.equal((await panelState()).allowed, false);
      await panel('open');
      await until('the refusal of open', 20000, async () => (await panelState()).errors.length >= 2);
      assert.equal((await panelState()).errors[1].message, 'Terminal access is off.');
    });

    await step('the switch turns on', async () => {
      const r = await rig.command(['allow-terminal', 'on']);
      assert.equal(r.code, 0, r.out);
      assert.match(r.out, /Allow terminal\s+On/);
      await panel('list');
      await until('the console state allowed', 20000, async () => (await panelState()).allowed);
    });

    await step('a console opens and answers', async () => {
      id = await openOne();
      await panel('type', 'echo $((6*7))\r');
      await until('42 in the panel', 20000, () => screenHas(/^42\s*$/m));
    });

    await step('the console follows the panel\'s size', async () => {
      const size = await panel('setPanelSize', 960, 520);
      assert(size.cols >= 2 && size.rows >= 1, JSON.stringify(size));
      await until('the resize at the computer', 20000, async () => {
        await panel('list');
        const s = await panelState();
        return s.shells.some((sh) => sh.id === id && sh.cols === size.cols && sh.rows === size.rows);
      });
      await panel('type', 'stty size\r');
      await until(`"${size.rows} ${size.cols}" in the panel`, 20000,
        () => screenHas(new RegExp(`^${size.rows} ${size.cols}\\s*$`, 'm')));
    });

    await step('after leaving, a new session re-attaches with the output replayed', async () => {
      await panel('type', 'echo marker-$((3+4))\r');
      await until('the marker', 20000, () => screenHas(/^marker-7\s*$/m));
      await reconnect();
      assert((await panelState()).shells.some((s) => s.id === id), 'the console did not outlive the session');
      assert(!(await screenHas(/marker-7/)), 'the new page already shows the old output');
      await panel('attach', id);
      await until('the replayed output', 20000, async () => await screenHas(/^42\s*$/m) && await screenHas(/^marker-7\s*$/m));
      await panel('type', 'echo again-$((2*4))\r');
      await until('new output after the replay', 20000, () => screenHas(/^again-8\s*$/m));
    });

    await step('a console-only session works the same', async () => {
      await reconnect({ mode: 'terminal' });
      await panel('attach', id);
      await until('the replay', 20000, () => screenHas(/^again-8\s*$/m));
      await panel('type', 'echo only-$((5*5))\r');
      await until('the answer', 20000, () => screenHas(/^only-25\s*$/m));
    });

    await step('eight consoles open and a ninth is refused', async () => {
      for (let n = (await panelState()).shells.length; n < 8; n++) await openOne();
      await panel('list');
      await until('eight consoles listed', 20000, async () => (await panelState()).shells.length === 8);
      await panel('open');
      await waitError('This computer already has eight open terminals.');
    });

    await step('turning the switch off closes them', async () => {
      const r = await rig.command(['allow-terminal', 'off']);
      assert.equal(r.code, 0, r.out);
      await until('the attached console closed', 20000, async () => (await panelState()).closed.length >= 1);
    });
    console.log('PASS');
  } catch (e) {
    await rig.dump(e);
    if (rig.page) {
      console.error('--- panel:', JSON.stringify(await panelState().catch((err) => String(err))).slice(0, 2000));
      console.error(String(await panel('text').catch((err) => String(err))).slice(-2000));
    }
    throw e;
  } finally {
    await rig.close();
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
