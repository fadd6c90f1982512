#!/usr/bin/env node
// A service for commagent-host on a NATS bus, written from docs/wire.md
// (sections 2 to 4 for the frame, section 8 for the bus) with the `nats`
// package of the npm registry: a queue subscription, a decode, and one
// publish to each call's reply subject.
//
// Serves PREFIX.req.NAME in queue group NAME (each request reaches one
// instance), hears registrations on PREFIX.reg.NAME, answers every
// synchronous and asynchronous call with a copy of its request marked as
// an answer, and consumes one-way requests. On SIGINT or SIGTERM it drains
// (stops taking requests, answers what it took, flushes), prints one JSON
// line of what it did on standard output and exits 0.
//
//   cd examples/nats_node && npm ci
//   node examples/nats_node/service.js --servers nats://127.0.0.1:4222 \
//       --service echo --nkey-seed service.seed
//   commagent-host --config examples/host.xml --nats nats://127.0.0.1:4222 \
//       --service echo --inbox host-1 --nkey-seed host.seed
//
// (examples/nats/secure.conf is the server's side; without --nkey-seed the
// service connects with no user, which only an open server lets in.)
"use strict";

const fs = require("fs");
const { connect, nkeyAuthenticator } = require("nats");

// docs/wire.md, section 2: the frame.
const MAX_FRAME = 65536;
const MAX_TEXT = 16384;
const MAX_ITEMS = 12;
const FLAG_PREPARED = 0x01;
// docs/wire.md, section 3: the fields (include/commagent/message_fields.h).
const TAG_PACKET_TYPE = 3, IDX_PACKET_TYPE = 0, PACKET_ANSWER = 1;
const TAG_PACKET_ID = 11, IDX_PACKET_ID = 0;
const TAG_CALL_MODE = 61, IDX_CALL_MODE = 3;
const CALL_SYNC = 1, CALL_ASYNC = 2, CALL_ONEWAY = 4;

class BadFrame extends Error {}

// A frame as a message: `prepared` ([a, b] or null) and `items`, a Map of
// tag -> { ints: Map index -> number, texts: Map index -> Buffer }, in the
// frame's order.
function decode(frame) {
  if (frame.length > MAX_FRAME) throw new BadFrame("frame_too_large");
  let pos = 0;
  const take = (n) => {
    if (pos + n > frame.length) throw new BadFrame("truncated");
    const at = pos;
    pos += n;
    return at;
  };
  take(4);
  if (frame[0] !== 0x4b || frame[1] !== 0x57) throw new BadFrame("bad_magic");
  if (frame[2] !== 1) throw new BadFrame("unknown_version");
  const flags = frame[3];
  if ((flags & ~FLAG_PREPARED) !== 0) throw new BadFrame("bad_flags");
  let prepared = null;
  if (flags & FLAG_PREPARED) {
    const at = take(8);
    prepared = [frame.readInt32LE(at), frame.readInt32LE(at + 4)];
  }
  const count = frame[take(1)];
  if (count > MAX_ITEMS) throw new BadFrame("too_many_items");
  const items = new Map();
  for (let n = 0; n < count; ++n) {
    const at = take(6);
    const tag = frame.readInt32LE(at);
    const intMask = frame[at + 4], textMask = frame[at + 5];
    if (items.has(tag)) throw new BadFrame("duplicate_tag");
    const ints = new Map(), texts = new Map();
    for (let i = 0; i < 8; ++i) {
      if (intMask >> i & 1) ints.set(i, frame.readInt32LE(take(4)));
    }
    for (let i = 0; i < 8; ++i) {
      if (!(textMask >> i & 1)) continue;
      const length = frame.readUInt16LE(take(2));
      if (length > MAX_TEXT) throw new BadFrame("text_too_long");
      const start = take(length);
      const text = frame.subarray(start, start + length);
      if (text.includes(0)) throw new BadFrame("zero_in_text");
      texts.set(i, Buffer.from(text));
    }
    items.set(tag, { ints, texts });
  }
  if (pos !== frame.length) throw new BadFrame("trailing_bytes");
  return { prepared, items };
}

function encode(message) {
  const parts = [];
  const head = Buffer.alloc(message.prepared ? 12 : 4);
  head.write("KW", 0, "latin1");
  head[2] = 1;
  head[3] = message.prepared ? FLAG_PREPARED : 0;
  if (message.prepared) {
    head.writeInt32LE(message.prepared[0], 4);
    head.writeInt32LE(message.prepared[1], 8);
  }
  parts.push(head, Buffer.from([message.items.size]));
  for (const [tag, { ints, texts }] of message.items) {
    const item = Buffer.alloc(6);
    item.writeInt32LE(tag, 0);
    for (const i of ints.keys()) item[4] |= 1 << i;
    for (const i of texts.keys()) item[5] |= 1 << i;
    parts.push(item);
    for (const i of [...ints.keys()].sort((a, b) => a - b)) {
      const v = Buffer.alloc(4);
      v.writeInt32LE(ints.get(i), 0);
      parts.push(v);
    }
    for (const i of [...texts.keys()].sort((a, b) => a - b)) {
      const length = Buffer.alloc(2);
      length.writeUInt16LE(texts.get(i).length, 0);
      parts.push(length, texts.get(i));
    }
  }
  return Buffer.concat(parts);
}

function intAt(message, tag, index) {
  const item = message.items.get(tag);
  return item && item.ints.has(index) ? item.ints.get(index) : undefined;
}

// docs/wire.md, section 4: every item copied (the packet id, the call mode
// and the caller's payload with them), tag 3 index 0 set to 1.
function answerOf(request) {
  const items = new Map();
  for (const [tag, { ints, texts }] of request.items) {
    items.set(tag, { ints: new Map(ints), texts: new Map(texts) });
  }
  if (!items.has(TAG_PACKET_TYPE)) {
    items.set(TAG_PACKET_TYPE, { ints: new Map(), texts: new Map() });
  }
  items.get(TAG_PACKET_TYPE).ints.set(IDX_PACKET_TYPE, PACKET_ANSWER);
  return { prepared: null, items };
}

function parseArgs(argv) {
  const args = { servers: "nats://127.0.0.1:4222", service: "commagent",
                 prefix: "kvx", nkeySeed: "", maxSeconds: 0 };
  const names = { "--servers": "servers", "--service": "service",
                  "--subject-prefix": "prefix", "--nkey-seed": "nkeySeed",
                  "--max-seconds": "maxSeconds" };
  for (let i = 0; i < argv.length; i += 2) {
    const key = names[argv[i]];
    if (key === undefined || i + 1 >= argv.length) {
      throw new Error(`usage: service.js [--servers URLS] [--service NAME] ` +
                      `[--subject-prefix P] [--nkey-seed FILE] ` +
                      `[--max-seconds S]; not ${argv[i]}`);
    }
    args[key] = key === "maxSeconds" ? Number(argv[i + 1]) : argv[i + 1];
  }
  return args;
}

// The seed is the first line that starts "SU" (a seed file or a
// credentials file alike).
function readSeed(path) {
  const line = fs.readFileSync(path, "utf8").split("\n")
      .map((l) => l.trim()).find((l) => l.startsWith("SU"));
  if (!line) throw new Error(`${path} holds no NKey user seed`);
  return new TextEncoder().encode(line);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const options = { servers: args.servers.split(","),
                    name: `kvx-node-service ${args.service} ${process.pid}`,
                    maxReconnectAttempts: -1, reconnectTimeWait: 50 };
  if (args.nkeySeed) {
    options.authenticator = nkeyAuthenticator(readSeed(args.nkeySeed));
  }
  const nc = await connect(options);
  const counts = { registrations: 0, sync: 0, async: 0, oneway: 0,
                   other: 0, no_reply: 0, answers: 0, refused: {} };
  const subject = `${args.prefix}.req.${args.service}`;

  const requests = nc.subscribe(subject, { queue: args.service });
  const registrations = nc.subscribe(`${args.prefix}.reg.${args.service}`);
  const decoded = (m) => {
    try {
      return decode(Buffer.from(m.data));
    } catch (e) {
      if (!(e instanceof BadFrame)) throw e;
      counts.refused[e.message] = (counts.refused[e.message] || 0) + 1;
      return null;
    }
  };
  // A registration gets no answer, whatever reply subject it carries (the
  // host gives one only for the server's "no responders").
  const hear = (async () => {
    for await (const m of registrations) {
      if (decoded(m) !== null) ++counts.registrations;
    }
  })();
  const serve = (async () => {
    for await (const m of requests) {
      const request = decoded(m);
      if (request === null) continue;
      const mode = intAt(request, TAG_CALL_MODE, IDX_CALL_MODE);
      if (mode === undefined) {
        ++counts.registrations;  // not sent here, but never answered
      } else if (mode === CALL_ONEWAY) {
        ++counts.oneway;  // consumed
      } else if (mode !== CALL_SYNC && mode !== CALL_ASYNC ||
                 !intAt(request, TAG_PACKET_ID, IDX_PACKET_ID)) {
        ++counts.other;  // not a call of the agent's: no answer
      } else if (!m.reply) {
        ++counts.no_reply;
      } else {
        ++counts[mode === CALL_SYNC ? "sync" : "async"];
        // To the reply subject as it came: it carries the host's token.
        m.respond(encode(answerOf(request)));
        ++counts.answers;
      }
    }
  })();
  await nc.flush();
  process.stderr.write(`node service: ready: serving ${subject} in queue ` +
                       `group ${args.service}\n`);

  await new Promise((resolve) => {
    process.once("SIGTERM", resolve);
    process.once("SIGINT", resolve);
    if (args.maxSeconds > 0) setTimeout(resolve, args.maxSeconds * 1000);
  });
  // Drain: the server sends new requests to the other instances, what was
  // taken is answered, then the connection flushes and closes.
  await nc.drain();
  await Promise.all([hear, serve]);
  process.stdout.write(JSON.stringify(counts) + "\n");
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write(`node service: error: ${e.message}\n`);
  process.exit(1);
});
