// The simulated machine for the browser tests: a signed image made at run time, a simulation
// directory per test, and the simulation executable, started natively or under Wine.
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const MiB = 1 << 20;
export const cardModel = 'SDHC Card';

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// The manifest hash that the pages show for a verified image.
export function manifestHash({ size, sha, keyID, trusted }) {
  const text = [
    'tarrowind-kelvane-manifest v1',
    `image-size: ${size}`,
    `image-sha256: ${sha}`,
    'signature-format: minisign',
    `key-id: ${keyID}`,
    `trusted-comment: ${trusted.replace(/[\r\n]/g, ' ')}`,
  ].join('\n');
  return sha256(text + '\n');
}

// A fresh minisign key pair without a password; its id as the pages show it.
function makeKey(dir, name) {
  const pub = path.join(dir, `${name}.pub`);
  const sec = path.join(dir, `${name}.key`);
  execFileSync('minisign', ['-G', '-W', '-f', '-p', pub, '-s', sec], { stdio: 'ignore' });
  // minisign leaves out the id's leading zeros; the pages show all 16 digits.
  const id = fs.readFileSync(pub, 'utf8').match(/minisign public key ([0-9A-F]{1,16})/)[1];
  return { pub, sec, id: id.padStart(16, '0') };
}

function sign(key, file, signature, trusted) {
  execFileSync('minisign', ['-S', '-s', key.sec, '-m', file, '-x', signature, '-t', trusted], {
    stdio: 'ignore',
  });
}

// Everything the flows share, made once per run: the release key, an image signed with it, and
// the same image signed with another key.
export function makeFixtures(root, imageSize) {
  const dir = fs.mkdtempSync(path.join(root, 'fixtures-'));
  const release = makeKey(dir, 'release');
  const other = makeKey(dir, 'other');
  const bytes = randomBytes(imageSize);
  const image = path.join(dir, 'tarrowind.img');
  fs.writeFileSync(image, bytes);
  const trusted = 'tarrowind box image, browser test';
  sign(release, image, `${image}.minisig`, trusted);
  const otherSigned = path.join(dir, 'other.minisig');
  sign(other, image, otherSigned, trusted);
  const sha = sha256(bytes);
  // The same image as published compressed, signed as shipped.
  const packed = path.join(dir, 'tarrowind.img.zst');
  execFileSync('zstd', ['-q', '-3', '-f', image, '-o', packed], { stdio: 'ignore' });
  sign(release, packed, `${packed}.minisig`, trusted);
  return {
    dir,
    packed,
    packedSignature: `${packed}.minisig`,
    packedSha: sha256(fs.readFileSync(packed)),
    release,
    other,
    image,
    signature: `${image}.minisig`,
    otherSignature: otherSigned,
    bytes,
    sha,
    trusted,
    manifest: manifestHash({ size: imageSize, sha, keyID: release.id, trusted }),
  };
}

// One entry of the disk query's answer.
function diskEntry(index, fields) {
  return {
    Index: index,
    InterfaceType: 'IDE',
    MediaType: 'Fixed hard disk media',
    PNPDeviceID: `SCSI\\DISK&VEN_SIM\\${index}`,
    BusType: 'SATA',
    IsBoot: false,
    IsSystem: false,
    IsReadOnly: false,
    BootPartition: false,
    HoldsSystemDrive: false,
    Letters: [],
    DriveTypes: [],
    ...fields,
  };
}

// The machine's disks: the system disk, a second internal disk, and the card as disk 1.
export function diskList(cardSize, cardModelName = cardModel, { serial } = {}) {
  return [
    diskEntry(0, {
      Model: 'Samsung SSD 870 EVO 500GB',
      ExactSize: 500107862016,
      IsBoot: true,
      IsSystem: true,
      BootPartition: true,
      HoldsSystemDrive: true,
      Letters: ['C:'],
      DriveTypes: [3],
    }),
    diskEntry(1, {
      Model: cardModelName,
      InterfaceType: 'SCSI',
      MediaType: 'Removable Media',
      PNPDeviceID: 'SD\\VID_03&OID_5344&PID_SC64G&REV_8.0\\5&3A6E7B2&0&0',
      BusType: 'SD',
      ExactSize: cardSize,
      ...(serial ? { SerialNumber: serial } : {}),
    }),
    diskEntry(2, {
      Model: 'ST2000DM008-2FR102',
      ExactSize: 2000398934016,
      Letters: ['D:'],
      DriveTypes: [3],
    }),
  ];
}

// A simulation directory for one test: the disk list, a card filled with random bytes (so that
// a change anywhere shows), and the release key unless `key` is false.
export class SimDir {
  constructor(root, fixtures, { cardSize, key = true }) {
    this.dir = fs.mkdtempSync(path.join(root, 'sim-'));
    this.tmp = fs.mkdtempSync(path.join(root, 'tmp-'));
    this.cardSize = cardSize;
    this.card = path.join(this.dir, 'drive1.img');
    this.original = randomBytes(cardSize);
    fs.writeFileSync(this.card, this.original);
    this.setDisks(diskList(cardSize));
    if (key) fs.copyFileSync(fixtures.release.pub, path.join(this.dir, 'release.pub'));
  }

  // Replaces a file at once, so that the program never reads half of it.
  put(name, content) {
    const file = path.join(this.dir, name);
    fs.writeFileSync(`${file}.new`, content);
    fs.renameSync(`${file}.new`, file);
  }

  // Turns a switch off.
  remove(name) {
    fs.rmSync(path.join(this.dir, name), { force: true });
  }

  setDisks(list, name = 'disks.json') {
    this.put(name, JSON.stringify(list));
  }

  cardBytes() {
    return fs.readFileSync(this.card);
  }

  // The card taken out and another one of the same model put in: new bytes, a new serial. A
  // reader that was ejected is back.
  newCard(serial) {
    this.original = randomBytes(this.cardSize);
    fs.writeFileSync(this.card, this.original);
    this.setDisks(diskList(this.cardSize, cardModel, { serial }));
    this.remove('ejected');
  }
}

// Windows sees the host's files through drive Z:.
export function windowsPath(p) {
  return `Z:${p.replaceAll('/', '\\')}`;
}

// A running simulation app. Its start address is the first line of its standard output.
export class SimApp {
  // `user` ({uid, gid}) runs the app as another user; `env` adds to its environment.
  static async start(sim, { wine = false, exe, extraArgs = [], user, env: extraEnv = {} } = {}) {
    const env = { ...process.env, TMPDIR: sim.tmp, ...extraEnv };
    let command = exe;
    let args = ['--no-browser', ...extraArgs];
    if (wine) {
      Object.assign(env, {
        KELVANE_SIM_DIR: windowsPath(sim.dir),
        WINEDEBUG: '-all',
        WINEDLLOVERRIDES: 'mscoree,mshtml=',
        DISPLAY: '',
      });
      command = process.env.KELVANE_WINE ?? '/usr/lib/wine/wine64';
      args = [exe, ...args];
    } else {
      env.KELVANE_SIM_DIR = sim.dir;
    }
    const app = new SimApp(
      spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], uid: user?.uid, gid: user?.gid }),
    );
    app.address = await app.#firstLine();
    return app;
  }

  constructor(child) {
    this.child = child;
    this.stderr = '';
    child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) =>
      child.on('exit', (code, signal) => resolve({ code, signal })),
    );
  }

  #firstLine() {
    const lines = readline.createInterface({ input: this.child.stdout });
    return new Promise((resolve, reject) => {
      lines.once('line', (line) => resolve(line.trim()));
      this.exited.then(({ code }) =>
        reject(new Error(`the app exited with ${code}:\n${this.stderr}`)),
      );
    });
  }

  // Ends the app as Ctrl-C would, and waits for it.
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGINT');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 20000);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

export function tempRoot() {
  const base = process.env.KELVANE_E2E_TMP ?? os.tmpdir();
  return fs.mkdtempSync(path.join(base, 'kelvane-e2e-'));
}
