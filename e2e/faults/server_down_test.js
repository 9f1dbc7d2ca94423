#!/usr/bin/env node
// The agent server goes down (killed, its port closed) for 2 s and for 15 s
// and comes back on the same port with its state file. Each time the
// computer must come online again by itself, as the same device with the
// same credential and identity key, and the agent must keep answering its
// user commands while the server is away.
'use strict';

const assert = require('assert');
const { AgentRig, sleep, until } = require('./agent_rig');

async function main() {
  const rig = await AgentRig.create();
  try {
    const device = await rig.startAdded();
    const first = await rig.state();
    const { token, identityPublicKey } = first.devices[device];

    for (const outageMs of [2000, 15000]) {
      rig.server.kill('SIGKILL');
      await rig.server.exited;
      const downAt = Date.now();
      await sleep(outageMs / 2);
      const st = await rig.command(['status']);
      assert.equal(st.code, 0, `status while the server is down: ${st.out}`);
      await sleep(outageMs - (Date.now() - downAt));

      await rig.startServer();
      const back = Date.now();
      const s = await rig.waitOnline(15000);
      assert.deepEqual(s.online, [device]);
      // The agent used its stored credential: the server holds the same one
      // and the same key, and no second device was made.
      assert.equal(s.devices[device].token, token);
      assert.equal(s.devices[device].identityPublicKey, identityPublicKey);
      assert.deepEqual(Object.keys(s.devices), [device]);
      console.log(`down ${outageMs / 1000} s: online again ${((Date.now() - back) / 1000).toFixed(1)} s after the server returned`);
    }
    // And it still answers the server's signalling afterwards: the host log
    // shows the new connection with the agent's headers.
    const s = await rig.state();
    const last = s.hostMessages[device].filter((m) => m.type === 'connected').pop();
    assert(last && last.headers['x-tavilo-lifecycle'] !== undefined, 'the last connection has no lifecycle header');
    await until('status after the outages', 5000, async () => (await rig.command(['status'])).code === 0);
    console.log('PASS');
  } finally {
    await rig.close();
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
