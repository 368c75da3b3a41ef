// The music folders of the window benchmark: COUNT one-second MP3s with
// tags, 100 to a folder, generated once into CACHE/tracks-COUNT and reused
// while the marker file beside it is the one this script writes. One clip is
// encoded with ffmpeg; every file is that clip behind an ID3v2.3 tag of its
// own (title, artist, album, track number, disc), so generating 100,000
// files costs a few seconds. Every tenth title is missing and names mix
// Latin, digits and Chinese, as the Chromium benchmark's tracks do.
// Usage: node bench/library/make_tracks.mjs CACHE COUNT...  (prints each folder)

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const marker = "bench-tracks-v1";
const perFolder = 100;
const words = ["Morning", "Light", "Open", "Road", "河流", "Sunday", "夜曲", "Golden", "Hour", "Window", "Seat", "Home", "晴天", "Last"];

/** One text frame of ID3v2.3: UTF-16 with a byte-order mark, the size a plain 32-bit number. */
function textFrame(id, text) {
  const body = Buffer.concat([Buffer.from([1, 0xff, 0xfe]), Buffer.from(text, "utf16le")]);
  const header = Buffer.alloc(10);
  header.write(id, 0, "latin1");
  header.writeUInt32BE(body.length, 4);
  return Buffer.concat([header, body]);
}

function id3Tag(frames) {
  const body = Buffer.concat(frames);
  const header = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 0]);
  // The tag size is synch-safe: seven bits to a byte.
  for (let k = 0; k < 4; k += 1) header[9 - k] = (body.length >> (7 * k)) & 0x7f;
  return Buffer.concat([header, body]);
}

/** The folder, file name and tags of track `i` of `count`. */
function track(i, count) {
  const folder = Math.floor(i / perFolder);
  const title = `${words[i % 14]} ${words[(i * 7) % 14]} ${(i * 7919) % count}`;
  return {
    folder: `${String(folder).padStart(4, "0")} Artist ${folder % 97}`,
    fileName: `${String((i * 31) % 100).padStart(2, "0")} - ${title} ${i}.mp3`,
    tags: [
      ...(i % 10 === 0 ? [] : [["TIT2", title]]),
      ["TPE1", words[i % 5]],
      ["TALB", `Album ${folder % 13}`],
      ["TRCK", String((i % perFolder) + 1)],
      ["TPOS", "1"],
    ],
  };
}

function encodeClip(cache) {
  const clip = join(cache, "clip.mp3");
  if (!existsSync(clip)) {
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "1", "-ar", "16000",
      "-b:a", "16k", "-id3v2_version", "0", "-write_xing", "1", clip]);
  }
  return readFileSync(clip);
}

function makeFolder(cache, count, clip) {
  const root = join(cache, `tracks-${count}`);
  const done = `${root}.complete`;
  if (existsSync(done) && readFileSync(done, "utf8") === marker) return root;
  rmSync(root, { recursive: true, force: true });
  for (let i = 0; i < count; i += 1) {
    const { folder, fileName, tags } = track(i, count);
    const dir = join(root, folder);
    if (i % perFolder === 0) mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, fileName), Buffer.concat([id3Tag(tags.map(([id, text]) => textFrame(id, text))), clip]));
  }
  writeFileSync(done, marker);
  return root;
}

const [cache, ...counts] = process.argv.slice(2);
if (cache === undefined || counts.length === 0) {
  console.error("usage: make_tracks.mjs CACHE COUNT...");
  process.exit(2);
}
mkdirSync(cache, { recursive: true });
const clip = encodeClip(cache);
for (const count of counts) console.log(makeFolder(cache, Number(count), clip));
