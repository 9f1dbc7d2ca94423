#!/usr/bin/env node
// The machine-wide install as the setup program leaves it: after
// `tavilo-setup --quiet` in a machine root of the test's own, the host and
// broker services run, the console host in the active console session has
// published its endpoint, the broker's status shows that session's desktop,
// and the signed-in user's service tray shows the broker's headline.
// Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const fs = require('fs');
const { MachineRig, MachineNetwork, APP, until, step, runOnRig } = require('./machine_rig');

MachineNetwork();

runOnRig(() => MachineRig.start(), async (rig) => {
  await step('setup says what it installed', async () => {
    assert.match(rig.setupOutput, new RegExp(`^Installed ${APP} \\S+\\. Run \\S+ add to add this PC to your account\\.\\n$`));
  });

  await step('both services run', async () => {
    await rig.waitRunning('host');
    await rig.waitRunning('broker');
  });

  await step('the console host has published its endpoint', async () => {
    await until('the endpoint file', 30000, () => fs.existsSync(rig.data('service/endpoint')));
    assert.match(fs.readFileSync(rig.data('service/endpoint'), 'utf8'), /^127\.0\.0\.1:\d+$/);
  });

  let status;
  await step('the broker\'s status shows the console session\'s desktop', async () => {
    status = await until('the desktop in the broker\'s status', 40000, async () => {
      const s = await rig.brokerStatus().catch(() => null);
      return s && s.desktop && s.desktop.session && s.desktop.session !== 'none' ? s : null;
    });
    assert.equal(status.enrolled, false);
  });

  await step('the service tray shows the headline', async () => {
    await rig.startTray();
    const want = `${status.app}: ${status.headline.title}`;
    await until(`the tooltip "${want}"`, 20000, async () => (await rig.tray.ask('tooltip')) === want);
    const items = await rig.tray.json('items');
    assert.equal(items[0], status.headline.title, `the menu: ${JSON.stringify(items)}`);
  });
  console.log('PASS');
});
