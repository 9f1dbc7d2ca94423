#!/usr/bin/env node
// The machine-wide install as the setup program leaves it: after
// `tavilo-setup --quiet` in a machine root of the test's own, the host and
// broker services run, the console host in the active console session has
// published its endpoint, the broker's status shows that session's desktop,
// and the signed-in user's service tray shows the broker's headline. Before
// that, the same setup run by root itself (real uid 0, no person behind
// it) refuses with a non-zero exit and leaves the machine root as it was.
// Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { MachineRig, MachineNetwork, APP, DIR, exchange, exitWithin, until, step, runOnRig } = require('./machine_rig');
const { Child, build } = require('../faults/agent_rig');

MachineNetwork();

class RealRootRig extends MachineRig {
  async setup() {
    const c = new Child([path.join(build, 'cmd/tavilo-setup/tavilo-setup'), '--quiet'], this.machineEnv());
    const done = await exitWithin(c, 120000);
    if (!done) c.kill('SIGKILL');
    this.asRoot = { code: done ? done.code : null, out: c.out };
    this.asRoot.services = [];
    for (const role of ['host', 'broker']) {
      const a = await exchange(this.svcmgrSocket, { op: 'query', name: `${DIR}-${role}` });
      if (a.error === 0) this.asRoot.services.push(role);
    }
    this.asRoot.left = ['Program Files', 'ProgramData'].flatMap((d) => fs.readdirSync(path.join(this.root, d)));
    await super.setup();
  }
}

runOnRig(() => RealRootRig.start(), async (rig) => {
  await step('setup run by root itself refuses and changes nothing', async () => {
    assert.equal(process.getuid(), 0);
    assert.notEqual(rig.asRoot.code, 0, rig.asRoot.out);
    assert.match(rig.asRoot.out, new RegExp(`${APP} wasn't installed: ${APP} can't be owned by S-1-5-18, the machine's own account`));
    assert.ok(!rig.asRoot.out.includes('Installed'), rig.asRoot.out);
    assert.deepEqual(rig.asRoot.services, []);
    assert.deepEqual(rig.asRoot.left, []);
  });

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
  await step('the host log rotates once a line takes it past its limit', async () => {
    // Stopped, its log filled to the limit, started again: the start appends
    // to it, and the first line past the limit moves it to ".1".
    const LIMIT = 1 << 20;
    const name = `${DIR}-host`;
    const log = rig.data(`system/${name}.log`);
    const stop = await exchange(rig.svcmgrSocket, { op: 'control', name, code: 1 });
    assert.equal(stop.error, 0, JSON.stringify(stop));
    assert.ok([1, 3].includes(stop.status.state), `a STOP is answered STOP_PENDING (or STOPPED), not ${stop.status.state}`);
    await until('the host service to stop', 30000, async () => (await rig.serviceState('host')) === 1);
    fs.rmSync(`${log}.1`, { force: true });
    fs.writeFileSync(log, 'x'.repeat(LIMIT - 1) + '\n');
    const start = await exchange(rig.svcmgrSocket, { op: 'start', name, args: [] }, 60000);
    assert.equal(start.error, 0, JSON.stringify(start));
    await rig.waitRunning('host');
    await until('the host log rotated', 30000, () => fs.existsSync(`${log}.1`));
    assert.ok(fs.statSync(`${log}.1`).size > LIMIT, 'the full log moved aside');
    await until('a new host log', 30000, () => fs.existsSync(log) && fs.statSync(log).size < LIMIT);
    await until('the console host again', 30000, () => fs.existsSync(rig.data('service/endpoint')));
  });
  console.log('PASS');
});
