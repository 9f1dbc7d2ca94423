#!/usr/bin/env node
// Removing the machine-wide install: after `tavilo-setup --quiet` and an
// add through the service tray, the installed console build's
// `uninstall-system` takes the computer off its account, deletes both
// services, ends the programs of the program folder, and removes the
// program folder, the data folder, the Path entry, the Start-menu shortcut
// and the uninstall entry; a listing of the machine root afterwards holds
// nothing that the one taken before setup lacked, but what the
// delete-at-restart list names and the machine's own records (its registry
// hives, which must no longer name us, the service manager's and the
// recorders' files). Inside a network namespace of its own.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { MachineRig, MachineNetwork, exchange, exitWithin, APP, DIR, until, step, runOnRig } = require('./machine_rig');
const { Child, build } = require('../faults/agent_rig');

MachineNetwork();

// The machine's own bookkeeping under WINDIR, present whatever is installed.
const MACHINE_RECORDS = ['Windows/System32/config', 'Windows/svcmgr', 'Windows/recorders', 'Windows/eventlog'];
// Folders Windows always has; the installation creates them here when missing.
const MACHINE_FOLDERS = ['Windows/System32', 'ProgramData/Microsoft', 'ProgramData/Microsoft/Windows',
  'ProgramData/Microsoft/Windows/Start Menu', 'ProgramData/Microsoft/Windows/Start Menu/Programs'];

function machine(rel) {
  return MACHINE_RECORDS.some((p) => rel === `${p}/` || rel.startsWith(`${p}/`)) || MACHINE_FOLDERS.some((p) => rel === `${p}/`);
}

// Every path under the root, relative, folders with a trailing slash.
function tree(root) {
  const out = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) { out.push(`${r}/`); walk(r); } else out.push(r);
    }
  };
  walk('');
  return out.sort();
}

class RemovalRig extends MachineRig {
  async setup() {
    this.before = tree(this.root);
    await super.setup();
  }
}

runOnRig(() => RemovalRig.start(), async (rig) => {
  await step('installed and added through the tray', async () => {
    await rig.waitRunning('host');
    await rig.waitRunning('broker');
    await until('the broker\'s status', 40000, () => rig.brokerStatus().catch(() => null));
    await rig.startTray();
    assert.ok(fs.existsSync(path.join(rig.root, 'ProgramData/Microsoft/Windows/Start Menu/Programs', `${APP}.lnk`)));
    await rig.addThroughTray();
    assert.ok((await rig.admin('state')).devices[rig.deviceID], 'the account holds the computer');
  });

  await step('uninstall-system removes everything of ours', async () => {
    const r = await rig.command(['uninstall-system'], 120000);
    assert.equal(r.code, 0, r.out);
    assert.equal(r.out, `${APP} is uninstalled.\n`);
  });

  await step('the computer is off its account', async () => {
    const st = await rig.admin('state');
    assert.equal(st.devices[rig.deviceID], undefined, `the account still holds ${rig.deviceID}`);
    assert.deepEqual(st.online, []);
  });

  await step('the services are gone and no program of ours runs', async () => {
    for (const role of ['host', 'broker']) {
      const a = await exchange(rig.svcmgrSocket, { op: 'query', name: `${DIR}-${role}` });
      assert.notEqual(a.error, 0, `${DIR}-${role} is still there: ${JSON.stringify(a)}`);
    }
    await until('the tray to end', 10000, () => rig.trayApp.proc.exitCode !== null || rig.trayApp.proc.signalCode);
    assert.deepEqual(rig.installedPids(), []);
  });

  await step('the machine root holds nothing new but what is deleted at restart', async () => {
    const restartList = path.join(rig.root, 'Windows/recorders/delete-at-reboot.txt');
    const atRestart = fs.existsSync(restartList)
      ? fs.readFileSync(restartList, 'utf8').split('\n').filter(Boolean).map((p) => path.relative(rig.root, p)) : [];
    const named = (rel) => atRestart.some((p) => rel === p || rel === `${p}/` || rel.startsWith(`${p}/`));
    const left = tree(rig.root).filter((rel) => !rig.before.includes(rel) && !named(rel) && !machine(rel));
    assert.deepEqual(left, []);
    assert.ok(!fs.existsSync(rig.installDir), 'the program folder');
    assert.ok(!fs.existsSync(rig.dataDir), 'the data folder');
  });

  await step('the registry no longer names us', async () => {
    const hives = path.join(rig.root, 'Windows/System32/config');
    for (const f of fs.readdirSync(hives).filter((n) => n.endsWith('.json'))) {
      const text = fs.readFileSync(path.join(hives, f), 'utf8');
      for (const word of [DIR, APP, rig.installDir, 'TAVILO_LOCAL_']) {
        assert.ok(!text.includes(word), `${f} still holds "${word}": ${text}`);
      }
    }
  });

  await step('a second removal finds nothing and succeeds', async () => {
    // The installed console build went with the program folder; the
    // build's own copy removes the same way.
    const c = new Child([path.join(build, `cmd/tavilo/${DIR}`), 'uninstall-system'], rig.machineEnv());
    const done = await exitWithin(c, 60000);
    if (!done) c.kill('SIGKILL');
    assert.equal(done && done.code, 0, c.out);
    assert.equal(c.out, `${APP} is uninstalled.\n`);
    assert.deepEqual(tree(rig.root).filter((rel) => !rig.before.includes(rel) && !machine(rel)), []);
  });
  console.log('PASS');
});
