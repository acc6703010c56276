// The engine's EdDSA with BLAKE2b-512, built independently from @noble/curves:
// edwards25519 with BLAKE2b-512 as the hash, the seed's hash clamped as
// Ed25519 clamps it, and the strict (non-ZIP-215) check.
//
//   node eddsa-rows.mjs make          prints the 200 rows the engine's tests read
//   node eddsa-rows.mjs check FILE    checks every row of FILE (made by the
//                                     engine), and that tampered rows fail
//
// A row is "seed message public-key signature" in hex; "-" is the empty message.

import { readFileSync } from 'node:fs';
import { eddsa } from '@noble/curves/abstract/edwards.js';
import { ed25519 } from '@noble/curves/ed25519.js';
import { blake2b } from '@noble/hashes/blake2.js';
import { bytesToHex, hexToBytes, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';

function clamp(bytes) {
  const out = Uint8Array.from(bytes);
  out[0] &= 248;
  out[31] &= 127;
  out[31] |= 64;
  return out;
}

const scheme = eddsa(ed25519.Point, (data) => blake2b(data, { dkLen: 64 }), {
  adjustScalarBytes: clamp,
  zip215: false,
});

function u32(i) {
  return new Uint8Array([i >>> 24, (i >>> 16) & 255, (i >>> 8) & 255, i & 255]);
}

// Seeds and messages follow from the row number alone, so a rerun makes the
// same rows; message lengths run from 0 to 256 bytes.
function row(i) {
  const seed = blake2b(concatBytes(utf8ToBytes('tolvenbridge eddsa row seed'), u32(i)), { dkLen: 32 });
  const length = (i * 37) % 257;
  const blocks = [];
  for (let j = 0; j * 64 < length; j++) {
    blocks.push(blake2b(concatBytes(utf8ToBytes('tolvenbridge eddsa row message'), u32(i), u32(j)), { dkLen: 64 }));
  }
  const message = concatBytes(...blocks).slice(0, length);
  const publicKey = scheme.getPublicKey(seed);
  const signature = scheme.sign(message, seed);
  return [seed, message, publicKey, signature];
}

function hexOrDash(bytes) {
  return bytes.length === 0 ? '-' : bytesToHex(bytes);
}

function flipped(bytes, index) {
  const out = Uint8Array.from(bytes);
  out[index % out.length] ^= 1 << (index % 8);
  return out;
}

const [command, file] = process.argv.slice(2);
if (command === 'make') {
  for (let i = 0; i < 200; i++) {
    const [seed, message, publicKey, signature] = row(i);
    console.log([bytesToHex(seed), hexOrDash(message), bytesToHex(publicKey), bytesToHex(signature)].join(' '));
  }
} else if (command === 'check' && file) {
  let rows = 0;
  let failures = 0;
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const [seedHex, messageHex, keyHex, signatureHex] = line.split(' ');
    const seed = hexToBytes(seedHex);
    const message = messageHex === '-' ? new Uint8Array() : hexToBytes(messageHex);
    const publicKey = hexToBytes(keyHex);
    const signature = hexToBytes(signatureHex);
    const problems = [];
    if (bytesToHex(scheme.getPublicKey(seed)) !== keyHex) problems.push('key');
    if (!scheme.verify(signature, message, publicKey, { zip215: false })) problems.push('refused');
    if (scheme.verify(flipped(signature, rows), message, publicKey, { zip215: false })) problems.push('tampered signature');
    const otherMessage = message.length === 0 ? new Uint8Array([0]) : flipped(message, rows);
    if (scheme.verify(signature, otherMessage, publicKey, { zip215: false })) problems.push('tampered message');
    if (problems.length > 0) {
      failures++;
      console.log(`row ${rows}: ${problems.join(', ')}`);
    }
    rows++;
  }
  console.log(`${rows - failures} passed, ${failures} failed`);
  process.exit(failures === 0 && rows > 0 ? 0 : 1);
} else {
  console.error('usage: node eddsa-rows.mjs make | check FILE');
  process.exit(2);
}
