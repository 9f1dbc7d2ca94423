// Stand-in for the vendor's update host: HTTPS on a loopback port with the
// certificate it is given, serving the files under --root by their path
// (/windows/<channel>/latest.json and the release archives). A knobs file,
// read again for every request, bends the answers for one path at a time:
//
//   {"/windows/production/latest.json": {"status": 500}}
//   {"...": {"oversize": 70000}}        // that many more bytes after the file
//   {"...": {"delayMs": 5000}}          // wait before answering
//   {"...": {"hang": true}}             // never answer
//   {"...": {"redirect": "https://other.example.test/x", "status": 302}}
//
// node server.js --root DIR --cert PEM --key PEM --knobs FILE --port-file FILE
'use strict';

const fs = require('fs');
const https = require('https');
const path = require('path');

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const need of ['root', 'cert', 'key', 'port-file']) {
    if (!out[need]) throw new Error(`--${need} is needed`);
  }
  return out;
}

const opts = args();
const root = path.resolve(opts.root);

function knobsFor(urlPath) {
  if (!opts.knobs) return {};
  try {
    const all = JSON.parse(fs.readFileSync(opts.knobs, 'utf8'));
    const k = all[urlPath];
    return k && typeof k === 'object' ? k : {};
  } catch {
    return {};
  }
}

// The file a request path names, never outside the root.
function fileFor(urlPath) {
  const full = path.resolve(root, '.' + decodeURIComponent(urlPath));
  if (full !== root && !full.startsWith(root + path.sep)) return null;
  return full;
}

function answer(req, res) {
  const urlPath = new URL(req.url, 'https://host').pathname;
  const k = knobsFor(urlPath);
  if (k.hang) return;  // the client's own time-out ends it
  const send = () => {
    if (k.redirect) {
      res.writeHead(k.status || 302, {Location: k.redirect, 'Content-Length': 0});
      return res.end();
    }
    if (k.status && k.status !== 200) {
      const body = `status ${k.status}\n`;
      res.writeHead(k.status, {'Content-Type': 'text/plain', 'Content-Length': body.length});
      return res.end(body);
    }
    const file = req.method === 'GET' ? fileFor(urlPath) : null;
    let data;
    try {
      data = file && fs.statSync(file).isFile() ? fs.readFileSync(file) : null;
    } catch {
      data = null;
    }
    if (!data) {
      res.writeHead(404, {'Content-Type': 'text/plain', 'Content-Length': 10});
      return res.end('not found\n');
    }
    const extra = Number.isInteger(k.oversize) && k.oversize > 0 ? Buffer.alloc(k.oversize, 0x78) : Buffer.alloc(0);
    res.writeHead(200, {'Content-Length': data.length + extra.length});
    res.write(data);
    res.end(extra);
  };
  if (Number.isInteger(k.delayMs) && k.delayMs > 0) setTimeout(send, k.delayMs);
  else send();
}

const server = https.createServer({cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key)}, answer);
server.listen(0, '127.0.0.1', () => {
  const tmp = opts['port-file'] + '.tmp';
  fs.writeFileSync(tmp, String(server.address().port));
  fs.renameSync(tmp, opts['port-file']);
});
process.on('SIGTERM', () => process.exit(0));
