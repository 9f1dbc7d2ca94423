#!/usr/bin/env node
// kill -9 of the agent while it saves its settings: pause and resume run in
// a loop, the agent is killed at a random moment, then started again. Each
// time the store must load as it was (the settings apart from the pause
// flag, the credential and the identity key byte for byte), and the
// computer must come online again as the same device with the same key.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { AgentRig, sleep } = require('./agent_rig');

const ROUNDS = 6;

function snapshot(dir) {
  const settings = JSON.parse(fs.readFileSync(path.join(dir, 'settings.json'), 'utf8'));
  const paused = Boolean(settings.remoteAccessPaused);
  delete settings.remoteAccessPaused;
  return {
    settings,
    paused,
    credential: fs.readFileSync(path.join(dir, 'credential')).toString('hex'),
    identity: fs.readFileSync(path.join(dir, 'identity-key')).toString('hex'),
  };
}

async function main() {
  const rig = await AgentRig.create();
  try {
    const device = await rig.startAdded();
    const before = snapshot(rig.configDir);
    assert.equal(before.settings.deviceID, device);
    const key = (await rig.state()).devices[device].identityPublicKey;
    assert(key, 'the server holds no identity key for the device');

    for (let round = 1; round <= ROUNDS; round++) {
      // Several clients at once, so a save is nearly always under way.
      let saving = true, commands = 0;
      const hammer = Promise.all([0, 1, 2, 3].map(async (lane) => {
        for (let i = lane; saving; i++) {
          await rig.command([i % 2 ? 'resume' : 'pause']).catch(() => {});
          commands++;
        }
      }));
      await sleep(300 + Math.floor(Math.random() * 900));
      rig.agent.kill('SIGKILL');
      await rig.agent.exited;
      saving = false;
      await hammer;

      // The files on disk, before the agent touches them again.
      const after = snapshot(rig.configDir);
      assert.deepEqual(after.settings, before.settings, `round ${round}: settings changed`);
      assert.equal(after.credential, before.credential, `round ${round}: credential changed`);
      assert.equal(after.identity, before.identity, `round ${round}: identity key changed`);

      await rig.startAgent();
      const st = await rig.command(['status']);
      assert.equal(st.code, 0, st.out);
      const s = await rig.waitOnline();
      assert.deepEqual(s.online, [device], `round ${round}: another device came online`);
      assert.equal(s.devices[device].identityPublicKey, key, `round ${round}: the server holds another key`);
      assert.deepEqual(Object.keys(s.devices), [device]);
      console.log(`round ${round}: killed after ${commands} pause/resume commands (paused on disk: ${after.paused}); ` +
        'store intact, online again');
    }
    console.log('PASS');
  } finally {
    await rig.close();
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
