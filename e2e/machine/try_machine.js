#!/usr/bin/env node
// The machine-wide install to try by hand: as root, makes a machine root in
// a temporary folder, starts the machine rig's pieces (Xvfb, coturn, the
// local agent server, logind and the service manager), installs with
// `tavilo-setup --quiet`, starts the service tray of the signed-in user and
// prints where everything is. Ctrl+C stops all of it and removes the root.
//
//   sudo node e2e/machine/try_machine.js        (after a build in build/)
'use strict';

const { MachineRig, MachineNetwork, DIR, until } = require('./machine_rig');

MachineNetwork();

async function main() {
  const rig = await MachineRig.start();
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    console.log('\nstopping');
    await rig.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  try {
    await rig.waitRunning('host');
    await rig.waitRunning('broker');
    await rig.startTray();
  } catch (e) {
    await rig.dump(e);
    await rig.close();
    throw e;
  }
  const s = await until('the broker\'s status', 30000, () => rig.brokerStatus().catch(() => null));
  console.log(`machine root:  ${rig.root}
installed in:  ${rig.installDir}
data folder:   ${rig.dataDir}
X screen:      ${rig.display}
agent server:  http://127.0.0.1:${rig.port} (inside this rig's network namespace)
the broker:    ${s.headline.title}
commands:      env WINDIR=${rig.root}/Windows ProgramFiles="${rig.root}/Program Files" ` +
`ProgramData=${rig.root}/ProgramData "${rig.program()}" status
logs:          ${rig.data(`logs/${DIR}.log`)}, ${rig.data(`system/${DIR}-host.log`)}
Ctrl+C stops everything.`);
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
