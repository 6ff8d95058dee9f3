// A Linux machine for the simulation whose SD card is a real block device: a loop device that the
// test makes over a file of its own. The machine's kernel tables are fixtures, so that the
// product's Linux enumerator offers the loop device as the card; everything after the card list
// is the product's real Linux code.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export function whyNoLoops() {
  if (process.getuid() !== 0) return 'needs root to make loop devices';
  if (!fs.existsSync('/dev/loop-control')) return 'no /dev/loop-control';
  return '';
}

// The cards made and not yet detached, so that a run that ends early still gives them back.
const attached = new Set();

// Detaches every card still attached; a card whose detaching fails stays listed and is named.
export function detachAll() {
  const failed = [];
  for (const card of [...attached]) {
    try {
      card.detach();
    } catch (err) {
      failed.push(`${card.path}: ${err.message}`);
    }
  }
  if (failed.length) throw new Error(`loop devices left attached:\n${failed.join('\n')}`);
}

// A loop device over `size` random bytes in a file in `dir`. With `room`, the file lives on a
// file system of its own that has space for its first `room` bytes only: a write beyond them
// fails, as on a card that breaks. That file system is mounted in a mount namespace that ends
// at once; the loop device keeps it alive until it is detached.
export class LoopCard {
  constructor(dir, size, { room } = {}) {
    this.size = size;
    this.original = randomBytes(size);
    let made;
    if (room === undefined) {
      const file = path.join(dir, 'card.img');
      fs.writeFileSync(file, this.original);
      const { dev, ino } = fs.statSync(file);
      made = `${execFileSync('losetup', ['--find', '--show', file], { encoding: 'utf8' })}${dev} ${ino}`;
    } else {
      this.original.fill(0, room);
      const script = [
        'set -e',
        'mount -t tmpfs -o size="$2" tmpfs "$1"',
        'head -c "$2" > "$1/card.img"',
        'truncate -s "$3" "$1/card.img"',
        'losetup --find --show "$1/card.img"',
        'stat -c "%d %i" "$1/card.img"',
      ].join('\n');
      const mountPoint = fs.mkdtempSync(path.join(dir, 'room-'));
      made = execFileSync(
        'unshare',
        ['--mount', '--propagation', 'private', 'sh', '-c', script, 'sh', mountPoint, room, size],
        { input: this.original.subarray(0, room), encoding: 'utf8' },
      );
    }
    const [device, backing] = made.trim().split('\n');
    this.path = device;
    this.backing = backing;
    if (!/^\/dev\/loop\d+$/.test(this.path)) throw new Error(`losetup gave ${this.path}`);
    attached.add(this);
    this.guard(this.path);
  }

  // Refuses any device but the one this card made: `device` must resolve to it, and the loop
  // driver must still name this card's file (device and inode) as its backing.
  guard(device) {
    const resolved = fs.realpathSync(device);
    const [info] = JSON.parse(
      execFileSync('losetup', ['--json', '--output', 'BACK-MAJ:MIN,BACK-INO', '--list', this.path], {
        encoding: 'utf8',
      }),
    ).loopdevices;
    const [major, minor] = info['back-maj:min'].trim().split(':').map(BigInt);
    // The kernel's encoding of a device number, as stat reports it.
    const dev =
      (minor & 0xffn) | ((major & 0xfffn) << 8n) | ((minor & ~0xffn) << 12n) | ((major & ~0xfffn) << 32n);
    if (resolved !== this.path || `${dev} ${info['back-ino']}` !== this.backing) {
      throw new Error(`refusing ${device}: not the loop device ${this.path} that this test made`);
    }
  }

  // The device's bytes, read past every cache.
  bytes(offset = 0, length = this.size) {
    this.guard(this.path);
    const MiB = 1 << 20;
    if (offset % MiB || length % MiB) throw new Error('whole MiB only');
    return execFileSync('dd', [
      `if=${this.path}`,
      'iflag=direct',
      'bs=1M',
      `skip=${offset / MiB}`,
      `count=${length / MiB}`,
      'status=none',
    ], { maxBuffer: 2 * length });
  }

  detach() {
    if (!attached.has(this)) return;
    this.guard(this.path);
    execFileSync('losetup', ['--detach', this.path]);
    attached.delete(this);
  }
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

function link(file, target) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.symlinkSync(target, file);
}

// The kernel tables of a laptop: the system on an NVMe disk, and an SD card in its reader whose
// node, linux/dev/mmcblk0, is the loop device.
export function writeMachine(simDir, loop, model) {
  const machine = path.join(simDir, 'linux');
  const sys = path.join(machine, 'sys');
  const nvme = 'devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0';
  write(path.join(sys, nvme, 'model'), 'Samsung SSD 980 500GB\n');
  const disk = path.join(sys, nvme, 'nvme0n1');
  write(path.join(disk, 'size'), '976773168\n');
  write(path.join(disk, 'ro'), '0\n');
  write(path.join(disk, 'removable'), '0\n');
  write(path.join(disk, 'nvme0n1p1', 'partition'), '1\n');
  link(path.join(disk, 'device'), '..');
  link(path.join(sys, 'block', 'nvme0n1'), `../${nvme}/nvme0n1`);
  link(path.join(sys, 'dev', 'block', '259:0'), `../../${nvme}/nvme0n1`);
  link(path.join(sys, 'dev', 'block', '259:1'), `../../${nvme}/nvme0n1/nvme0n1p1`);

  const reader = 'devices/pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:aaaa';
  write(path.join(sys, reader, 'name'), `${model}\n`);
  write(path.join(sys, reader, 'type'), 'SD\n');
  const card = path.join(sys, reader, 'block', 'mmcblk0');
  write(path.join(card, 'size'), `${loop.size / 512}\n`);
  write(path.join(card, 'ro'), '0\n');
  write(path.join(card, 'removable'), '0\n');
  link(path.join(card, 'device'), '../..');
  link(path.join(sys, 'block', 'mmcblk0'), `../${reader}/block/mmcblk0`);
  link(path.join(sys, 'dev', 'block', '179:0'), `../../${reader}/block/mmcblk0`);

  write(
    path.join(machine, 'mountinfo'),
    [
      '21 1 0:20 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw',
      '22 1 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw',
      '27 1 259:1 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p1 rw',
      '',
    ].join('\n'),
  );
  write(path.join(machine, 'swaps'), 'Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n');
  loop.guard(loop.path);
  link(path.join(machine, 'dev', 'mmcblk0'), loop.path);
  return path.join(machine, 'dev', 'mmcblk0');
}

// A user of no privilege for one test, removed again by `remove`.
export class TestUser {
  constructor() {
    this.name = `kelvane-e2e-${process.pid}`;
    execFileSync('useradd', [
      '--system',
      '--no-create-home',
      '--user-group',
      '--shell',
      '/usr/sbin/nologin',
      this.name,
    ]);
    this.uid = Number(execFileSync('id', ['-u', this.name], { encoding: 'utf8' }));
    this.gid = Number(execFileSync('id', ['-g', this.name], { encoding: 'utf8' }));
  }

  remove() {
    execFileSync('userdel', [this.name]);
  }
}
