// The throughput benchmark's page: one peer connection per page, either
// answering an offer (from our stack or from another page) or offering, and
// either receiving a bulk transfer on the channel "bulk" or sending one. The
// receiver times it and reports {type: 'done', bytes, firstBytes, ms}.
'use strict';
let pc = null;
let bulk = null;
let expected = 0;
let received = 0;
let firstAt = 0;
let firstBytes = 0;
const emit = (o) => window.rigEmit(o);

function receive(ch) {
  ch.binaryType = 'arraybuffer';
  bulk = ch;
  ch.onopen = () => emit({ type: 'open', label: ch.label });
  ch.onmessage = (e) => {
    const n = typeof e.data === 'string' ? e.data.length : e.data.byteLength;
    const now = performance.now();
    if (received === 0) {
      firstAt = now;
      firstBytes = n;
    }
    received += n;
    if (expected > 0 && received >= expected) {
      emit({ type: 'done', bytes: received, firstBytes, ms: now - firstAt });
      expected = 0;
    }
  };
}

window.start = (config) => {
  if (pc) pc.close();
  bulk = null;
  pc = new RTCPeerConnection(config);
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate)
      emit({ type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
             sdpMLineIndex: e.candidate.sdpMLineIndex });
  };
  pc.oniceconnectionstatechange = () => emit({ type: 'ice', state: pc.iceConnectionState });
  pc.ondatachannel = (e) => receive(e.channel);
  return true;
};

window.offer = async () => {
  const ch = pc.createDataChannel('bulk', { ordered: true });
  ch.binaryType = 'arraybuffer';
  ch.onopen = () => emit({ type: 'open', label: ch.label });
  bulk = ch;
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
};

window.answer = async (sdp) => {
  await pc.setRemoteDescription({ type: 'offer', sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  return pc.localDescription.sdp;
};

window.accept = async (sdp) => {
  await pc.setRemoteDescription({ type: 'answer', sdp });
  return true;
};

window.addCandidate = async (c) => {
  await pc.addIceCandidate(c);
  return true;
};

// The next `bytes` received on "bulk" are one timed transfer.
window.expect = (bytes) => {
  expected = bytes;
  received = 0;
  return true;
};

// Sends `total` bytes in messages of `size`, topping the buffer up to `high`
// whenever it falls to `low`. Reports {type: 'sent'} when all are queued.
window.sendBulk = (total, size, low, high) => {
  const msg = new Uint8Array(size).fill(0x5a);
  let left = total;
  const fill = () => {
    while (left > 0 && bulk.bufferedAmount < high) {
      bulk.send(msg);
      left -= size;
    }
    if (left <= 0) {
      bulk.onbufferedamountlow = null;
      emit({ type: 'sent' });
    }
  };
  bulk.bufferedAmountLowThreshold = low;
  bulk.onbufferedamountlow = fill;
  fill();
  return true;
};
