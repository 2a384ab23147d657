// Prints sdp-transform's reading of an SDP file, one "path=value" line per value (path parts
// joined by '.', array entries by their index), with each fmtp's parameters split out under
// "params" (a parameter without a value reads as true). Usage: node parse.js FILE
'use strict';
const sdpTransform = require('sdp-transform');

const text = require('fs').readFileSync(process.argv[2], 'utf8');
const session = sdpTransform.parse(text);
for (const media of session.media) {
  for (const fmtp of media.fmtp) {
    fmtp.params = sdpTransform.parseParams(fmtp.config);
  }
}

const lines = [];
const walk = (value, path) => {
  if (value !== null && typeof value === 'object') {
    for (const [key, inner] of Object.entries(value)) {
      walk(inner, path === '' ? key : path + '.' + key);
    }
  } else {
    lines.push(path + '=' + (value === undefined ? 'true' : String(value)));
  }
};
walk(session, '');
process.stdout.write(lines.join('\n') + '\n');
