#!/usr/bin/env python3
"""Builds the folder tree a recovered player should hold, from the registry fixture alone.

expected_player.py REG OUT PC_FOLDER FONT_FILE
REG is the fixture as imported (placeholders filled in); PC_FOLDER the computer's folder that
AppDir names; FONT_FILE the font the host program keeps. Every source that exists is copied to
its place on the player; regional files are paired by position up to the shorter list; the
database gets its folder only.
"""
import os
import re
import shutil
import sys

reg, out, pc, font = sys.argv[1:5]
values = {}
for line in open(reg, encoding="utf-8"):
    m = re.match(r'^"([^"]+)"="(.*)"\s*$', line)
    if m:
        values[m.group(1)] = m.group(2).replace("\\\\", "\\")


def native(rel):
    return rel.replace("\\", "/")


def place(rel):
    return os.path.join(out, native(rel))


for name in ["SystemFolder", "MusicFolder", "PhotosFolder", "PlaylistFolder", "TextFolder",
             "AudibleFolder", "ActivationRecFolder", "VoiceRecFolder", "TunerRecFolder",
             "LineInRecFolder"]:
    if name in values:
        os.makedirs(place(values[name]), exist_ok=True)


def restore(target, source):
    os.makedirs(os.path.dirname(place(target)), exist_ok=True)
    if source and os.path.exists(source):
        shutil.copyfile(source, place(target))


restore(values["FirmwareImagePath"], os.path.join(pc, native(values["ImageFilePath"])))
restore(values["FontPath"], font)
targets = [t for t in values["RegionalFilePaths"].split(";") if t]
sources = [s for s in values["RegionalFiles"].split(";") if s]
if targets:
    os.makedirs(os.path.dirname(place(targets[0])), exist_ok=True)
for t, s in zip(targets, sources):
    src = os.path.join(pc, native(s))
    if os.path.exists(src):
        shutil.copyfile(src, place(t))
os.makedirs(place(values["DBFolder"]), exist_ok=True)
