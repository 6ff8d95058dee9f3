// The wizard as a user meets it: a real browser on the start address, the real executable with
// a simulated machine behind it, a real second process for the write, and a card file whose
// bytes are looked at afterwards. The Linux simulation runs every flow; the Windows one, under
// Wine, runs the success by upload and the declined permission.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import {
  diskList,
  makeFixtures,
  MiB,
  SimApp,
  SimDir,
  sha256,
  tempRoot,
  cardModel,
} from './machine.mjs';
import { launchBrowser, Visit } from './pages.mjs';

// Small, because the sanitizer build reads an image at a few MiB a second and reads it twice.
const chunk = 4 * MiB;
const imageSize = 3 * chunk;
const cardSize = 32 * MiB;
const imageHuman = `${(imageSize / 1e6).toFixed(1)} MB`;
const device = '\\\\.\\PhysicalDrive1';
const confirmText = `${cardModel}:${cardSize}`;
const stages = [
  'Waiting for permission',
  'Checking the card and image again',
  'Writing the card',
  'Reading back and comparing',
];

const repo = fileURLToPath(new URL('../..', import.meta.url));
const shotsRoot = process.env.KELVANE_E2E_SHOTS ?? path.join(repo, 'build/e2e/screenshots');
// tests/e2e/run names the executables: the Linux one always, the Windows one when it is built.
const linuxExe = process.env.KELVANE_SIM_EXE;
const wineExe = process.env.KELVANE_SIM_WINE_EXE;
if (!linuxExe) throw new Error('KELVANE_SIM_EXE names no simulation executable: run tests/e2e/run');

let root;
let fx;
let browser;

before(async () => {
  root = tempRoot();
  fx = makeFixtures(root, imageSize);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// One flow: a fresh simulation directory and app, a fresh visit, and everything stopped after.
// A failure carries the app's console, which says what the program and its writer did.
function flow(target, name, body, { timeout = 120000 } = {}) {
  test(name, { timeout }, async () => {
    const started = { apps: [], visits: [] };
    const begin = async ({ switches = {}, key = true } = {}) => {
      const sim = new SimDir(root, fx, { cardSize, key });
      for (const [file, content] of Object.entries(switches)) sim.put(file, String(content));
      const app = await SimApp.start(sim, target.start);
      started.apps.push(app);
      const shots = path.join(shotsRoot, target.name, name.replace(/[^A-Za-z0-9]+/g, '-'));
      const visit = await Visit.open(browser, app.address, { shots, keyPinned: key });
      started.visits.push(visit);
      return { sim, app, visit };
    };
    try {
      await body(begin);
    } catch (err) {
      err.message += started.apps.map((a) => `\n--- the app's console:\n${a.stderr}`).join('');
      throw err;
    } finally {
      for (const v of started.visits) await v.close();
      for (const a of started.apps) await a.stop();
    }
  });
}

// The fact `label` of a facts list.
function fact(visit, label) {
  return visit.page
    .locator('dl.facts > div')
    .filter({ has: visit.page.locator('dt', { hasText: new RegExp(`^${label}$`) }) })
    .locator('dd')
    .innerText();
}

// Submits by pressing `button` and returns the answer to the POST.
async function submit(visit, button, route) {
  const [answer] = await Promise.all([
    visit.page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(route)),
    visit.page.getByRole('button', { name: button, exact: true }).click(),
  ]);
  await visit.page.waitForLoadState('load');
  return answer.status();
}

async function chooseCard(visit) {
  assert.equal(visit.route(), '/card');
  assert.equal(await visit.heading(), 'Choose the SD card.');
  await visit.check('card');
  // Only the card is offered: neither the system disk nor the internal one.
  const choices = visit.page.locator('input[name=device]');
  assert.deepEqual(await choices.evaluateAll((all) => all.map((c) => c.value)), [device]);
  assert.match(await visit.page.locator('label.pick').innerText(), new RegExp(`^${cardModel}`));
  await choices.check();
  assert.equal(await submit(visit, 'Use this card', '/card'), 303);
  assert.equal(visit.route(), '/image');
  assert.equal(await visit.heading(), 'Choose the image.');
  await visit.check('image');
}

async function upload(visit, { image = fx.image, signature = fx.signature, sha = fx.sha } = {}) {
  await visit.page.locator('#image').setInputFiles(image);
  await visit.page.locator('#signature').setInputFiles(signature);
  await visit.page.locator('#sha256').fill(sha);
  return submit(visit, 'Verify the image', '/image');
}

async function typePath(visit, imagePath, sha = fx.sha) {
  await visit.page.locator('#path').fill(imagePath);
  await visit.page.locator('#sha256').fill(sha);
  return submit(visit, 'Verify the image', '/image');
}

async function expectVerified(visit, name) {
  assert.equal(await visit.page.locator('section.verified h2').innerText(), 'Image verified');
  assert.equal(await fact(visit, 'File'), name);
  assert.equal(await fact(visit, 'Size'), `${imageHuman} (${imageSize} bytes)`);
  assert.equal(await fact(visit, 'SHA-256'), fx.sha);
  assert.equal(await fact(visit, 'Signature'), `minisign, Tarrowind release key ${fx.release.id}`);
  assert.equal(await fact(visit, 'Signed note'), fx.trusted);
  assert.equal(await fact(visit, 'Manifest'), fx.manifest);
  await visit.check('image-verified');
  await visit.page.getByRole('link', { name: 'Continue' }).click();
  await visit.page.waitForURL(/\/confirm$/);
}

async function confirmPage(visit) {
  assert.equal(await visit.heading(), 'Confirm the card.');
  assert.equal(await visit.page.locator('code.type-this').innerText(), confirmText);
  assert.equal(await fact(visit, 'Exact size'), `${cardSize} bytes`);
  assert.equal(await fact(visit, 'Device'), device);
  await visit.check('confirm');
}

async function confirm(visit, typed = confirmText) {
  await visit.page.locator('#confirm').fill(typed);
  return submit(visit, 'Erase the card and write', '/confirm');
}

// Confirms and follows the progress pages to the result page.
async function write(visit) {
  assert.equal(await confirm(visit), 303);
  await visit.page.waitForURL(/\/result$/, { timeout: 90000 });
  const seen = visit.progress.map((p) => stages.indexOf(p.phase));
  assert.ok(!seen.includes(-1), `progress pages: ${JSON.stringify(visit.progress)}`);
  assert.deepEqual(seen, [...seen].sort(), 'the stages only move forward');
}

async function expectWritten(visit, sim) {
  assert.equal(visit.route(), '/result');
  assert.equal(await visit.heading(), 'Card written and verified.');
  assert.equal(await fact(visit, 'Card'), `${cardModel} · ${device}`);
  assert.equal(
    await fact(visit, 'Written and read back'),
    `${imageHuman} (${imageSize} bytes, ${imageSize / chunk} chunks)`,
  );
  assert.equal(await fact(visit, 'SHA-256 read back'), fx.sha);
  assert.equal(await fact(visit, 'SHA-256 expected'), fx.sha);
  assert.equal(await fact(visit, 'Manifest'), fx.manifest);
  await visit.check('done');
  const card = sim.cardBytes();
  assert.equal(card.length, cardSize);
  assert.ok(card.subarray(0, imageSize).equals(fx.bytes), 'the card holds the image');
  assert.ok(
    card.subarray(imageSize).equals(sim.original.subarray(imageSize)),
    'the rest of the card is unchanged',
  );
}

async function expectFailed(visit, { refused, title, text }) {
  assert.equal(visit.route(), '/result');
  const banner = await visit.refusal();
  assert.equal(banner.title, title);
  assert.match(banner.text, text);
  if (refused) {
    assert.equal(await visit.heading(), 'Nothing was written.');
  } else {
    assert.equal(await visit.heading(), 'The card is not usable.');
    assert.equal(
      await visit.page.locator('main strong', { hasText: 'Do not put' }).innerText(),
      'Do not put this card into the box.',
    );
  }
  await visit.check(refused ? 'refused' : 'failed');
}

function expectUnchanged(sim) {
  assert.ok(sim.cardBytes().equals(sim.original), 'the card is unchanged');
}

function expectWiped(sim) {
  const card = sim.cardBytes();
  assert.ok(
    card.subarray(0, MiB).every((b) => b === 0),
    "the card's first MiB is zero",
  );
  assert.ok(
    card.subarray(imageSize).equals(sim.original.subarray(imageSize)),
    'nothing beyond the image was touched',
  );
}

async function successByUpload(begin) {
  // Slow writes, so that the page shows the write on its way.
  const { sim, visit } = await begin({ switches: { 'slow-writes': 1000 } });
  await chooseCard(visit);
  assert.equal(await upload(visit), 200);
  await expectVerified(visit, 'tarrowind.img');
  await confirmPage(visit);
  assert.equal(await confirm(visit), 303);
  const writing = await visit.progressWhere((p) => p.phase === 'Writing the card');
  assert.match(
    writing.line,
    new RegExp(
      `^Part 1 of 2 · \\d+ of ${imageSize / MiB} MiB · \\d+ of ${imageSize} bytes · \\d+%$`,
    ),
  );
  await visit.check('progress');
  await visit.page.waitForURL(/\/result$/, { timeout: 90000 });
  const seen = visit.progress.map((p) => stages.indexOf(p.phase));
  assert.deepEqual(
    seen,
    [...seen].sort(),
    `the stages only move forward: ${JSON.stringify(visit.progress)}`,
  );
  await expectWritten(visit, sim);
}

async function permissionDeclined(begin) {
  const { sim, visit } = await begin({ switches: { decline: '' } });
  await chooseCard(visit);
  assert.equal(await upload(visit), 200);
  await expectVerified(visit, 'tarrowind.img');
  await confirmPage(visit);
  await write(visit);
  await expectFailed(visit, {
    refused: true,
    title: 'Refused. Nothing was written',
    text: /^The simulated permission prompt was declined\. Nothing was written; the card is unchanged$/,
  });
  expectUnchanged(sim);
}

const linux = { name: 'linux', start: { exe: linuxExe } };
const wine = { name: 'wine', start: { exe: wineExe, wine: true }, timeout: 240000 };

describe('linux simulation', () => {
  flow(linux, '1. success by upload', successByUpload);

  flow(linux, '2. success by typed path, the signature found beside the image', async (begin) => {
    // A write refused once for want of permission is made again once the volumes are taken.
    const { sim, visit } = await begin({ switches: { 'deny-write-once': '' } });
    await chooseCard(visit);
    assert.equal(await typePath(visit, `  "${fx.image}"  `), 200);
    await expectVerified(visit, 'tarrowind.img');
    await confirmPage(visit);
    await write(visit);
    await expectWritten(visit, sim);
  });

  flow(linux, '3. permission declined', permissionDeclined);

  flow(linux, '4. failure mid-write', async (begin) => {
    const { sim, visit } = await begin({ switches: { 'fail-write-at': 2 * chunk + 5 } });
    await chooseCard(visit);
    assert.equal(await upload(visit), 200);
    await expectVerified(visit, 'tarrowind.img');
    await write(visit);
    await expectFailed(visit, {
      refused: false,
      title: 'Write failed',
      text: /simulated I\/O error at byte 8388613; the card is incomplete and must not be used \(its first MiB was wiped\)$/,
    });
    expectWiped(sim);
  });

  flow(linux, '5. cancel during the write', async (begin) => {
    const { sim, visit } = await begin({ switches: { 'slow-writes': 1500 } });
    await chooseCard(visit);
    assert.equal(await upload(visit), 200);
    await expectVerified(visit, 'tarrowind.img');
    assert.equal(await confirm(visit), 303);
    await visit.progressWhere((p) => p.phase === 'Writing the card');
    // The page reloads itself every second, and a reload can overtake the press: press again
    // until a page answers that the cancel was taken.
    while (!visit.progress.some((p) => p.cancelling) && visit.route() !== '/result') {
      const cancel = visit.page.getByRole('button', { name: 'Cancel', exact: true });
      await cancel.click({ timeout: 5000 }).catch(() => {});
      await visit.page.waitForEvent('response', {
        predicate: (r) => /\/(progress|result)$/.test(r.url()),
      });
    }
    assert.ok(
      visit.progress.some((p) => p.cancelling),
      'the page showed the disabled "Cancelling…" button',
    );
    await visit.page.waitForURL(/\/result$/, { timeout: 60000 });
    await expectFailed(visit, {
      refused: false,
      title: 'Write failed',
      text: /^cancel failed .*; the card is incomplete and must not be used \(its first MiB was wiped\)$/,
    });
    expectWiped(sim);
  });

  flow(linux, '6. card swapped between selection and confirmation', async (begin) => {
    const { sim, visit } = await begin();
    await chooseCard(visit);
    assert.equal(await upload(visit), 200);
    await expectVerified(visit, 'tarrowind.img');
    // Another card of the same model, twice the size, in the same reader.
    sim.setDisks(diskList(2 * cardSize));
    assert.equal(await confirm(visit), 422);
    assert.equal(visit.route(), '/confirm');
    assert.deepEqual(await visit.refusal(), {
      title: 'Refused. Nothing was written',
      text: `device ${device} changed since it was confirmed (now ${cardModel}, ${2 * cardSize} bytes)`,
    });
    await visit.check('confirm-refused');
    expectUnchanged(sim);

    // The card is back, but changes once more before the elevated writer looks at it.
    sim.setDisks(diskList(cardSize));
    sim.setDisks(diskList(cardSize + MiB), 'elevated-disks.json');
    await write(visit);
    await expectFailed(visit, {
      refused: true,
      title: 'Refused. Nothing was written',
      text: /was the card swapped\?/,
    });
    expectUnchanged(sim);
  });

  flow(linux, '7. wrong checksum, and a signature by another key', async (begin) => {
    const { sim, visit } = await begin();
    await chooseCard(visit);
    const wrong = sha256('not the image');
    assert.equal(await upload(visit, { sha: wrong }), 422);
    assert.deepEqual(await visit.refusal(), {
      title: 'Image refused',
      text: `checksum mismatch: expected sha256 ${wrong}, image has ${fx.sha}`,
    });
    assert.equal(await visit.page.getByRole('link', { name: 'Continue' }).count(), 0);
    await visit.check('image-refused');

    assert.equal(await upload(visit, { signature: fx.otherSignature }), 422);
    assert.deepEqual(await visit.refusal(), {
      title: 'Image refused',
      text: `signature check failed: signed by key ${fx.other.id}, not by the pinned release key ${fx.release.id}`,
    });
    assert.equal(await visit.page.getByRole('link', { name: 'Continue' }).count(), 0);
    await visit.check('image-other-key');
    expectUnchanged(sim);
  });

  flow(linux, '8. write another card, then quit', async (begin) => {
    const { sim, app, visit } = await begin();
    await chooseCard(visit);
    assert.equal(await typePath(visit, fx.image), 200);
    await expectVerified(visit, 'tarrowind.img');
    await write(visit);
    await expectWritten(visit, sim);

    assert.equal(await submit(visit, 'Write another card', '/reset'), 303);
    assert.equal(visit.route(), '/card');
    assert.equal(
      await visit.page.locator('input[name=device]:checked').count(),
      0,
      'nothing is selected',
    );
    await visit.check('card-again');
    await visit.page.goto(visit.page.url().replace(/\/card$/, '/result'));
    assert.equal(visit.route(), '/card', 'the result is gone');

    const appDirs = () => fs.readdirSync(sim.tmp).filter((n) => n.startsWith('tarrowind-kelvane-'));
    assert.equal(appDirs().length, 1);
    assert.equal(await submit(visit, 'Quit', '/quit'), 200);
    assert.equal(await visit.heading(), 'The Kelvane has stopped.');
    await visit.check('quit');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.deepEqual(appDirs(), [], 'the temporary directory is gone');
  });

  flow(linux, 'without a pinned key every page warns and every image is refused', async (begin) => {
    const { visit } = await begin({ key: false });
    await chooseCard(visit);
    assert.equal(await upload(visit), 422);
    const banner = await visit.refusal();
    assert.equal(banner.title, 'Image refused');
    await visit.check('image-no-key');
  });
});

describe(
  'windows simulation under wine',
  { skip: !wineExe && 'KELVANE_SIM_WINE_EXE is not set' },
  () => {
    flow(wine, '1. success by upload', successByUpload, { timeout: wine.timeout });
    flow(wine, '3. permission declined', permissionDeclined, { timeout: wine.timeout });
  },
);
