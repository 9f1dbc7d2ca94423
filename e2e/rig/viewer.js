// The rig's viewer page: answers our offer, trickles candidates, and echoes
// every data-channel message back on the channel it came from. The driver
// calls the window functions below; events go out through window.rigEmit.
'use strict';
let pc = null;
const channels = {};
const echo = {};  // label -> false to stop echoing
const emit = (o) => window.rigEmit(o);

function register(ch) {
  ch.binaryType = 'arraybuffer';
  channels[ch.label] = ch;
  emit({ type: 'channel', label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits, id: ch.id });
  ch.onopen = () => emit({ type: 'open', label: ch.label });
  ch.onclose = () => emit({ type: 'close', label: ch.label });
  ch.onmessage = (e) => {
    const isString = typeof e.data === 'string';
    const size = isString ? e.data.length : e.data.byteLength;
    emit({ type: 'message', label: ch.label, isString, size });
    if (echo[ch.label] !== false) ch.send(e.data);
  };
}

window.start = (config) => {
  pc = new RTCPeerConnection(config);
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate)
      emit({ type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
             sdpMLineIndex: e.candidate.sdpMLineIndex, usernameFragment: e.candidate.usernameFragment });
  };
  pc.oniceconnectionstatechange = () => emit({ type: 'ice', state: pc.iceConnectionState });
  pc.onconnectionstatechange = () => emit({ type: 'connection', state: pc.connectionState });
  pc.ondatachannel = (e) => register(e.channel);
  pc.ontrack = (e) => play(e);
  return true;
};

// Received media plays in elements of its own, so the browser decodes video
// and pulls audio through its mixer as a viewer would.
function play(e) {
  const el = document.createElement(e.track.kind === 'audio' ? 'audio' : 'video');
  el.autoplay = true;
  el.muted = e.track.kind === 'video';
  el.srcObject = e.streams[0] || new MediaStream([e.track]);
  document.body.appendChild(el);
  el.play().catch((err) => emit({ type: 'playError', kind: e.track.kind, error: String(err) }));
  emit({ type: 'track', kind: e.track.kind, id: e.track.id, streams: e.streams.map((s) => s.id) });
}

// The inbound-rtp entries of getStats, each with its codec's MIME type.
window.mediaStats = async () => {
  const report = await pc.getStats();
  const out = [];
  report.forEach((s) => {
    if (s.type !== 'inbound-rtp') return;
    const codec = s.codecId ? report.get(s.codecId) : null;
    out.push({ kind: s.kind, mimeType: codec ? codec.mimeType : '', ssrc: s.ssrc,
               packetsReceived: s.packetsReceived || 0, packetsLost: s.packetsLost || 0,
               framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
               freezeCount: s.freezeCount || 0, pliCount: s.pliCount || 0, nackCount: s.nackCount || 0,
               audioLevel: s.audioLevel || 0, totalAudioEnergy: s.totalAudioEnergy || 0,
               frameWidth: s.frameWidth || 0 });
  });
  return out;
};

window.answer = async (sdp) => {
  await pc.setRemoteDescription({ type: 'offer', sdp });
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  return pc.localDescription.sdp;
};

window.addCandidate = async (c) => {
  await pc.addIceCandidate(c);
  return true;
};

window.setEcho = (label, on) => {
  echo[label] = on;
  return true;
};

// Sends `count` messages of `size` bytes (text when isString) from the browser.
window.send = (label, isString, size, count) => {
  const ch = channels[label];
  for (let i = 0; i < (count || 1); i++) {
    if (isString) ch.send('y'.repeat(size));
    else ch.send(new Uint8Array(size).fill(0x42));
  }
  return true;
};

window.closeChannel = (label) => {
  channels[label].close();
  return true;
};

window.closePc = () => {
  pc.close();
  return true;
};

window.state = () => ({ ice: pc.iceConnectionState, connection: pc.connectionState,
                        channels: Object.fromEntries(Object.entries(channels).map(([k, c]) => [k, c.readyState])) });
