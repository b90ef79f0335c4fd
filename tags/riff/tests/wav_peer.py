#!/usr/bin/python3
"""The WAV tests' fixtures and their independent judges.

  wav_peer.py make OUT CODEC CHANNELS RATE SECONDS     a sine made by ffmpeg
  wav_peer.py canonical OUT CHANNELS RATE BITS SECONDS  a 44-byte-header file by Python's wave
  wav_peer.py strip-fact IN OUT                         IN without its fact chunk
  wav_peer.py probe FILE                                ffprobe: rate channels bits duration
  wav_peer.py datasize FILE                             the data chunk's size, read by Python
"""
import json
import os
import struct
import subprocess
import sys
import wave


def replace(path, data):
    tmp = path + ".%d.tmp" % os.getpid()
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def make(out, codec, channels, rate, seconds):
    tmp = out + ".%d.tmp.wav" % os.getpid()
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=%s:sample_rate=%s" % (seconds, rate),
                    "-ac", channels, "-c:a", codec, "-f", "wav", tmp], check=True)
    os.replace(tmp, out)


def canonical(out, channels, rate, bits, seconds):
    channels, rate, bits = int(channels), int(rate), int(bits)
    frames = int(float(seconds) * rate)
    tmp = out + ".%d.tmp" % os.getpid()
    w = wave.open(tmp, "wb")
    w.setnchannels(channels)
    w.setsampwidth(bits // 8)
    w.setframerate(rate)
    w.writeframes(b"\x00" * (frames * channels * bits // 8))
    w.close()
    os.replace(tmp, out)


def chunks(data):
    pos = 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        yield cid, pos, size
        pos += 8 + size + (size & 1)


def strip_fact(src, dst):
    data = open(src, "rb").read()
    out = bytearray(data[:12])
    for cid, pos, size in chunks(data):
        if cid != b"fact":
            out += data[pos:pos + 8 + size + (size & 1)]
    struct.pack_into("<I", out, 4, len(out) - 8)
    replace(dst, bytes(out))


def probe(path):
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=sample_rate,channels,bits_per_sample,duration", "-of", "json",
                           path], check=True, capture_output=True, text=True).stdout
    s = json.loads(text)["streams"][0]
    print(s["sample_rate"], s["channels"], s.get("bits_per_sample", 0), s["duration"])


def datasize(path):
    data = open(path, "rb").read()
    for cid, pos, size in chunks(data):
        if cid == b"data":
            print(size)
            return
    print(-1)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"make": make, "canonical": canonical, "strip-fact": strip_fact, "probe": probe,
     "datasize": datasize}[cmd](*args)
