#!/usr/bin/env node
// The machine-wide install updating itself from the update host: a newer
// signed release published there is checked, staged and applied by the host
// service's updater, and the broker comes back with "Updated to …" in its
// status, the tray reopened in the signed-in user's session; a still newer release whose broker never starts is rolled back,
// the program folder byte for byte as before, its version in the update
// root's "failed" marker, and a later check doesn't try it again. Inside a
// network namespace of its own.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { MachineNetwork, APP, DIR, SKIP, until, step, runOnRig } = require('./machine_rig');
const { UpdateRig, updateMissing, listing, sha256 } = require('./update_steps');

const missing = updateMissing();
if (missing) { console.log(`SKIP: ${missing}`); process.exit(SKIP); }
MachineNetwork();

runOnRig(() => UpdateRig.start(), async (rig) => {
  const { current, newer, broken } = rig.versions;
  await step('the installed copy runs', async () => {
    await rig.waitRunning('host');
    await rig.waitRunning('broker');
    const s = await until('the broker\'s status', 40000, () => rig.brokerStatus().catch(() => null));
    assert.equal(s.version, current);
    await rig.startTray();
  });

  await step(`${newer} is checked, staged and applied`, async () => {
    rig.publish(newer);
    await rig.requestCheck();
    const seen = [];
    await rig.waitUpdateState((s) => s.state === 'updated', 180000, seen);
    assert.equal(rig.updateState().version, newer);
    assert.ok(seen.includes(`ready ${newer}`) || seen.includes(`installing ${newer}`), `states: ${seen}`);
    const installed = listing(rig.installDir);
    assert.equal(installed[`${DIR}.exe`], sha256(path.join(rig.releases[newer], `${DIR}.exe`)));
    assert.equal(installed['.previous'], undefined, 'the backup is thrown away');
    assert.equal(fs.readFileSync(rig.data('run/installed'), 'utf8'), newer);
    assert.ok(!fs.existsSync(path.join(rig.data('service/update'), 'failed')));
  });

  await step('the broker comes back with the update notice', async () => {
    const s = await until('the new broker\'s status', 60000, () => rig.brokerStatus().catch(() => null));
    assert.equal(s.version, newer);
    assert.equal(s.notice, `Updated to ${APP} ${newer}.`);
  });

  await step(`${broken}, whose broker never starts, is rolled back`, async () => {
    const before = listing(rig.installDir);
    rig.publish(broken);
    await rig.requestCheck();
    const seen = [];
    // The health wait alone is 90 s.
    const s = await rig.waitUpdateState((st) => st.state === 'rolledBack', 300000, seen);
    assert.equal(s.version, broken);
    assert.ok(s.error, 'the state says why');
    assert.deepEqual(listing(rig.installDir), before, 'the program folder as it was');
    assert.equal(fs.readFileSync(path.join(rig.data('service/update'), 'failed'), 'utf8'), broken);
    await rig.waitRunning('broker', 60000);
    const back = await until('the old broker\'s status', 60000, () => rig.brokerStatus().catch(() => null));
    assert.equal(back.version, newer);
  });

  await step('the rolled-back release is not tried again', async () => {
    const before = rig.updateState().checked;
    await rig.requestCheck();
    const s = await rig.waitUpdateState((st) => st.checked !== before && st.state === 'rolledBack', 60000);
    assert.equal(s.version, broken);
    assert.equal(s.error, undefined, 'recorded by the check, not by another try');
  });
  await step('the tray, reopened in the session by each update, shows the headline', async () => {
    const s = await rig.brokerStatus();
    const want = `${s.app}: ${s.headline.title}`;
    assert.notEqual(rig.trayApp.proc.exitCode ?? rig.trayApp.proc.signalCode, null, 'the update ended the tray');
    await until(`the tooltip "${want}" of a reopened tray`, 30000, async () =>
      (await rig.tray.ask('tooltip').catch(() => '')) === want);
  });
  console.log('PASS');
});
