// The wizard as a user meets it: a real browser on the start address, the real executable with
// a simulated machine behind it, a real second process for the write, and a card file whose
// bytes are looked at afterwards. Every page in every state the flows reach is checked (see
// pages.mjs), axe-core included. The Linux simulation runs every flow; the Windows one, under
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
import { axeReport, launchBrowser, Visit } from './pages.mjs';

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
  // Every finding of axe-core, the minor ones included, for reading beside the screenshots.
  fs.mkdirSync(shotsRoot, { recursive: true });
  fs.writeFileSync(path.join(shotsRoot, 'axe.json'), JSON.stringify(axeReport(), null, 1));
});

// One flow: a fresh simulation directory and app, a fresh visit, and everything stopped after.
// A failure carries the app's console, which says what the program and its writer did.
function flow(target, name, body, { timeout = 240000 } = {}) {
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

// Submits by pressing `button` (or, with `key`, by that key on the focused button) and returns
// the answer to the POST once the page it led to is there.
async function submit(visit, button, route, { key } = {}) {
  const page = visit.page;
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(route)),
    page.waitForEvent('framenavigated', (f) => f === page.mainFrame()),
    key ? page.keyboard.press(key) : page.getByRole('button', { name: button, exact: true }).click(),
  ]);
  await visit.arrived();
  return answer.status();
}

// Chooses the card; with `kept`, the image checked before is kept and the confirmation is next.
async function chooseCard(visit, { kept = false, name = 'card' } = {}) {
  assert.equal(visit.route(), '/card');
  assert.equal(await visit.heading(), 'Choose the SD card.');
  // Only the card is offered: neither the system disk nor the internal one. A lone card is
  // picked already.
  const choices = visit.page.locator('input[name=device]');
  assert.deepEqual(await choices.evaluateAll((all) => all.map((c) => c.value)), [device]);
  assert.match(await visit.page.locator('label.pick').innerText(), new RegExp(`^${cardModel}`));
  assert.ok(await choices.isChecked(), 'the lone card is picked');
  await visit.check(name);
  assert.equal(await submit(visit, 'Use this card', '/card'), 303);
  if (kept) {
    assert.equal(visit.route(), '/confirm', 'the checked image is kept');
    return;
  }
  assert.equal(visit.route(), '/image');
  assert.equal(await visit.heading(), 'Choose the image.');
  await visit.check('image');
}

// The image form's choice of source: the upload's fields, or the path's.
async function bySource(visit, source) {
  await visit.page.locator(`input[name=source][value=${source}]`).check();
}

// Waits until the image check that a press started has ended and the image page is back.
async function checked(visit) {
  if (visit.route() === '/verify') await visit.page.waitForURL(/\/image$/, { timeout: 90000 });
  assert.equal(visit.route(), '/image');
}

// Uploads the image; the answer to the POST, and the image page once its check has ended.
async function upload(visit, { image = fx.image, signature = fx.signature, sha = fx.sha } = {}) {
  await visit.page.locator('#image').setInputFiles(image);
  await visit.page.locator('#signature').setInputFiles(signature);
  await visit.page.locator('#sha256').fill(sha);
  const status = await submit(visit, 'Verify the image', '/image');
  await checked(visit);
  return status;
}

async function typePath(visit, imagePath, sha = fx.sha) {
  await bySource(visit, 'path');
  await visit.page.locator('#path').fill(imagePath);
  await visit.page.locator('#sha256').fill(sha);
  const status = await submit(visit, 'Verify the image', '/image');
  await checked(visit);
  return status;
}

// The refusal of the image page: in its banner, and next to the field it is about.
async function expectImageRefused(visit, { field, lead, text }) {
  const banner = await visit.refusal();
  assert.equal(banner.title, 'Image refused');
  assert.match(banner.lead, lead);
  assert.equal(banner.text, text);
  const input = visit.page.locator(`#${field}`);
  assert.equal(await input.getAttribute('aria-invalid'), 'true');
  assert.match(await input.getAttribute('aria-describedby'), new RegExp(`\\b${field}-error\\b`));
  assert.equal(await visit.page.locator(`#${field}-error`).innerText(), banner.lead);
  assert.equal(await visit.page.getByRole('link', { name: 'Continue' }).count(), 0);
  assert.ok(!banner.text.includes(path.sep + 'tarrowind-kelvane-'), 'no temporary path shown');
}

async function expectVerified(visit, name) {
  assert.equal(await visit.heading(), 'Image chosen.');
  assert.equal(await visit.page.locator('section.verified h2').innerText(), 'Image verified');
  // The form is folded away behind "Choose another image".
  assert.equal(await visit.page.locator('details.another > summary').innerText(), 'Choose another image');
  assert.ok(!(await visit.page.locator('#sha256').isVisible()), 'the form is folded');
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

// Looks at the open progress page until it moves on to the result: what it showed, in order.
async function watchProgress(visit) {
  const seen = [];
  const until = Date.now() + 90000;
  while (visit.route() === '/progress' && Date.now() < until) {
    try {
      seen.push(await visit.liveState());
    } catch {
      // the page moved on under the look
    }
    await visit.page.waitForTimeout(200);
  }
  await visit.page.waitForURL(/\/result$/, { timeout: 90000 });
  return seen.filter((s) => s.phase !== '');
}

// What the progress pages showed, as they arrived and as they were looked at: the stages only
// move forward, and the percentage over the write and the read-back never goes back. A write
// that ends at once (a declined prompt) may send on to its result before any page is seen.
async function expectProgressForward(visit, watched = [], { seen = true } = {}) {
  await visit.progressRead();
  if (seen) assert.ok(visit.progress.length + watched.length > 0, 'progress pages were seen');
  for (const updates of [visit.progress, watched]) {
    const seen = updates.map((p) => stages.indexOf(p.phase));
    assert.ok(!seen.includes(-1), `progress pages: ${JSON.stringify(updates)}`);
    assert.deepEqual(seen, [...seen].sort(), `the stages only move forward: ${seen}`);
    const percents = updates.map((p) => p.percent).filter((p) => p >= 0);
    for (let i = 1; i < percents.length; i++)
      assert.ok(percents[i] >= percents[i - 1], `the percentage went back: ${percents}`);
  }
}

// Confirms and follows the progress pages to the result page.
async function write(visit, { seen = true } = {}) {
  assert.equal(await confirm(visit), 303);
  await expectProgressForward(visit, await watchProgress(visit), { seen });
}

async function expectWritten(visit, sim, { session = 1 } = {}) {
  assert.equal(visit.route(), '/result');
  const heading = await visit.heading();
  if (heading !== 'Card written and verified.')
    assert.fail(`${heading} ${JSON.stringify(await visit.failure())}`);
  // The outcome first; the hashes folded under their summary.
  assert.match(
    await visit.page.locator('#outcome-heading').innerText(),
    /^Written and verified in \d+ s( \([\d.]+ MB\/s\))?$/,
  );
  assert.equal(await visit.page.locator('section.verified .size-big').innerText(), `${cardModel} · ${(cardSize / 1e6).toFixed(1)} MB`);
  assert.match(
    await visit.page.locator('section.verified').innerText(),
    session === 1
      ? /This is the first card written in this session\./
      : new RegExp(`${session} cards written and verified in this session\\.`),
  );
  await visit.check('done');
  await visit.page.locator('details.technical > summary').click();
  assert.equal(await fact(visit, 'Card'), `${cardModel} · ${device}`);
  assert.equal(
    await fact(visit, 'Written and read back'),
    `${imageHuman} (${imageSize} bytes, ${imageSize / chunk} chunks)`,
  );
  assert.equal(await fact(visit, 'SHA-256 read back'), fx.sha);
  assert.equal(await fact(visit, 'SHA-256 expected'), fx.sha);
  assert.equal(await fact(visit, 'Manifest'), fx.manifest);
  await visit.check('done-details');
  const card = sim.cardBytes();
  assert.equal(card.length, cardSize);
  assert.ok(card.subarray(0, imageSize).equals(fx.bytes), 'the card holds the image');
  assert.ok(
    card.subarray(imageSize).equals(sim.original.subarray(imageSize)),
    'the rest of the card is unchanged',
  );
}

async function expectFailed(visit, { refused, heading, title, lead, text, name }) {
  assert.equal(visit.route(), '/result');
  const failure = await visit.failure();
  assert.equal(failure.title, title);
  assert.match(failure.text, text);
  assert.match(failure.lead, lead);
  assert.ok(!failure.text.includes(path.sep + 'tarrowind-kelvane-'), 'no temporary path shown');
  assert.equal(await visit.heading(), `${heading}.`);
  if (!refused) {
    assert.equal(
      await visit.page.locator('main strong', { hasText: 'Do not put' }).innerText(),
      'Do not put this card into the box.',
    );
  }
  // The step bar marks the write as failed, not the wizard as done.
  assert.equal(await visit.page.locator('.steps .failed').textContent(), '4. Write (failed)');
  assert.equal(await visit.page.locator('.steps [aria-current=step]').count(), 1);
  assert.equal(await visit.page.locator('.steps .current, .steps li:last-child.done').count(), 0);
  await visit.check(name ?? (refused ? 'refused' : 'failed'));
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
  // Slow writes, so that the page shows the write on its way; a slow check, so that the page of
  // the check shows it on its way.
  const { sim, visit } = await begin({ switches: { 'slow-writes': 3000, 'slow-verify': 1000 } });
  await chooseCard(visit);
  await visit.page.locator('#image').setInputFiles(fx.image);
  await visit.page.locator('#signature').setInputFiles(fx.signature);
  await visit.page.locator('#sha256').fill(fx.sha);
  assert.equal(await submit(visit, 'Verify the image', '/image'), 303);
  await expectCheckProgress(visit);
  await checked(visit);
  await expectVerified(visit, 'tarrowind.img');
  await confirmPage(visit);
  assert.equal(await confirm(visit), 303);
  assert.equal(await visit.heading(), 'Writing the card.');
  const writing = await visit.liveWhere('/progress', (p) => p.phase === 'Writing the card');
  assert.match(writing.figures, new RegExp(`Written\\s+[\\d.]+ (bytes|MB) of ${imageHuman}`));
  assert.match(writing.figures, /Whole job: writing, then reading back/);
  assert.match(writing.figures, new RegExp(`of ${imageHuman} \\(\\d+%\\)`));
  assert.match(writing.figures, /Write speed\s/);
  assert.match(writing.figures, /Time left\s+(about \S+ s \(estimate\)|not known yet)/);
  assert.match(writing.figures, /Elapsed\s+\d+ s/);
  assert.ok(!/MiB/.test(writing.figures), 'sizes in the units of the other pages');
  await visit.check('progress');
  await expectProgressForward(visit, await watchProgress(visit));
  await expectWritten(visit, sim);
}

// The page of a running check: how far, how fast, and a way to cancel.
async function expectCheckProgress(visit) {
  assert.equal(visit.route(), '/verify');
  assert.equal(await visit.heading(), 'Checking the image.');
  const state = await visit.liveWhere('/verify', (p) => p.percent > 0);
  assert.match(state.figures, new RegExp(`Checked\\s+[\\d.]+ MB of ${imageHuman}`));
  assert.match(state.figures, /Speed\s/);
  await visit.check('verify');
  const later = await visit.liveWhere('/verify', (p) => p.percent > state.percent).catch(() => null);
  if (later) assert.ok(later.percent > state.percent);
}

async function permissionDeclined(begin) {
  const { sim, visit } = await begin({ switches: { decline: '' } });
  await chooseCard(visit);
  assert.equal(await upload(visit), 303);
  await expectVerified(visit, 'tarrowind.img');
  await confirmPage(visit);
  await write(visit, { seen: false });
  await expectFailed(visit, {
    refused: true,
    heading: 'Nothing was written',
    title: 'Refused. Nothing was written',
    lead: /^You declined the permission prompt, so nothing was written\. Press Write again/,
    text: /^The simulated permission prompt was declined\. Nothing was written; the card is unchanged$/,
  });
  expectUnchanged(sim);
}

const linux = { name: 'linux', start: { exe: linuxExe } };
const wine = { name: 'wine', start: { exe: wineExe, wine: true }, timeout: 480000 };

describe('linux simulation', () => {
  flow(linux, '1. success by upload', successByUpload);

  flow(linux, '1b. a .img.zst, checked whole and decompressed onto the card', async (begin) => {
    const { sim, visit } = await begin();
    await chooseCard(visit);
    assert.equal(
      await upload(visit, { image: fx.packed, signature: fx.packedSignature, sha: fx.packedSha }),
      303,
    );
    assert.equal(await visit.page.locator('section.verified h2').innerText(), 'Image verified');
    assert.equal(await fact(visit, 'File'), 'tarrowind.img.zst');
    assert.match(
      await fact(visit, 'Size'),
      new RegExp(`^zstd-compressed, [\\d.]+ MB; ${imageHuman} when written \\(${imageSize} bytes`),
    );
    assert.equal(await fact(visit, 'SHA-256 of the file as shipped'), fx.packedSha);
    assert.equal(await fact(visit, 'SHA-256 when written'), fx.sha);
    await visit.check('image-verified-compressed');
    await visit.page.getByRole('link', { name: 'Continue' }).click();
    await visit.page.waitForURL(/\/confirm$/);
    await confirmPage(visit);
    await write(visit);
    assert.equal(await visit.heading(), 'Card written and verified.');
    await visit.page.locator('details.technical > summary').click();
    assert.equal(await fact(visit, 'SHA-256 read back'), fx.sha);
    assert.equal(await fact(visit, 'SHA-256 expected, as written'), fx.sha);
    assert.equal(await fact(visit, 'SHA-256 of the file as shipped'), fx.packedSha);
    await visit.check('done-compressed');
    assert.ok(sim.cardBytes().subarray(0, imageSize).equals(fx.bytes), 'the card holds the image');
  });

  flow(linux, '2. success by typed path, the signature found beside the image', async (begin) => {
    // A write refused once for want of permission is made again once the volumes are taken. The
    // first check is cancelled: nothing is chosen then, and the next one goes through.
    const { sim, visit } = await begin({
      switches: { 'deny-write-once': '', 'slow-verify': 400 },
    });
    await chooseCard(visit);
    await bySource(visit, 'path');
    await visit.page.locator('#path').fill(`  "${fx.image}"  `);
    // The checksum pasted as sha256sum prints it.
    await visit.page.locator('#sha256').fill(`${fx.sha}  tarrowind.img`);
    assert.equal(await submit(visit, 'Verify the image', '/image'), 303);
    await visit.liveWhere('/verify', (p) => p.percent >= 0);
    assert.equal(await submit(visit, 'Cancel', '/verify/cancel'), 303);
    await checked(visit);
    assert.equal(await visit.page.locator('section.verified').count(), 0, 'nothing was chosen');
    assert.equal(await visit.page.locator('.error-banner').count(), 0);
    await visit.check('image-check-cancelled');

    sim.remove('slow-verify');
    assert.equal(await typePath(visit, `  "${fx.image}"  `, `${fx.sha}  tarrowind.img`), 303);
    await expectVerified(visit, 'tarrowind.img');
    await confirmPage(visit);
    await write(visit);
    await expectWritten(visit, sim);
  });

  flow(linux, '3. permission declined', permissionDeclined);

  flow(linux, '4. failure mid-write, then the same card written again', async (begin) => {
    const { sim, visit } = await begin({ switches: { 'fail-write-at': 2 * chunk + 5 } });
    await chooseCard(visit);
    assert.equal(await upload(visit), 303);
    await expectVerified(visit, 'tarrowind.img');
    await write(visit);
    await expectFailed(visit, {
      refused: false,
      heading: 'The card is not usable',
      title: 'Write failed',
      lead: /^Do not put this card into the box\. The card reported a write error at 8\.4 MB of 13 MB\. The card may be worn out or locked/,
      text: /simulated I\/O error at byte 8388613; the card is incomplete and must not be used \(its first MiB was wiped\)$/,
    });
    expectWiped(sim);

    // Write again keeps the card and the verified image: only the confirmation is asked again.
    sim.remove('fail-write-at');
    assert.equal(await submit(visit, 'Write again', '/again'), 303);
    assert.equal(visit.route(), '/confirm');
    assert.equal(await visit.page.locator('#confirm').inputValue(), '');
    await confirmPage(visit);
    visit.progress.length = 0;
    await write(visit);
    await expectWritten(visit, sim);
  });

  flow(
    linux,
    '5. cancel during the write, with the keyboard focus kept on Cancel',
    async (begin) => {
      // Slow enough that the write is still on its way after the focus has been watched.
      const { sim, visit } = await begin({ switches: { 'slow-writes': 6000 } });
      await chooseCard(visit);
      assert.equal(await upload(visit), 303);
      await expectVerified(visit, 'tarrowind.img');
      assert.equal(await confirm(visit), 303);
      const first = await visit.liveWhere('/progress', (p) => p.phase === 'Writing the card');

      // The page grows but does not reload: focus stays on Cancel, the figures move on.
      const cancel = visit.page.getByRole('button', { name: 'Cancel', exact: true });
      await cancel.focus();
      const origin = await visit.page.evaluate(() => performance.timeOrigin);
      const watched = [];
      for (let second = 0; second < 10; second++) {
        await visit.page.waitForTimeout(1000);
        watched.push(
          await visit.page.evaluate(() => ({
            focused: document.activeElement?.textContent,
            origin: performance.timeOrigin,
          })),
        );
      }
      assert.deepEqual(
        watched,
        watched.map(() => ({ focused: 'Cancel', origin })),
        'the focus stayed on Cancel, on the same page, for 10 s',
      );
      const after = await visit.liveState();
      assert.ok(after.percent > first.percent, `the figures moved on: ${first.percent} ${after.percent}`);
      assert.equal(after.phase, 'Writing the card', 'the write is still on its way');

      assert.equal(await submit(visit, 'Cancel', '/cancel', { key: 'Enter' }), 303);
      assert.equal(visit.route(), '/progress');
      await visit.liveWhere('/progress', (p) => p.cancelling);
      await visit.page.waitForURL(/\/result$/, { timeout: 60000 });
      await expectFailed(visit, {
        refused: false,
        heading: 'Write cancelled',
        title: 'Cancelled by you',
        lead: /^Do not put this card into the box\. You cancelled the write\. The card was wiped at its start and can't be used until it is written again\.$/,
        text: /^Stopped at [\d.]+ (MB|bytes) of 13 MB\. The card was wiped at its start and can't be used until it is written again\.$/,
        name: 'cancelled',
      });
      expectWiped(sim);
    },
    { timeout: 300000 },
  );

  flow(linux, '6. card swapped between selection and confirmation', async (begin) => {
    const { sim, visit } = await begin();
    await chooseCard(visit);
    assert.equal(await upload(visit), 303);
    await expectVerified(visit, 'tarrowind.img');
    // Another card of the same model, twice the size, in the same reader.
    sim.setDisks(diskList(2 * cardSize));
    assert.equal(await confirm(visit), 422);
    assert.equal(visit.route(), '/confirm');
    const banner = await visit.refusal();
    assert.deepEqual(banner, {
      title: 'Refused. Nothing was written',
      lead: 'The card in the reader is not the one you chose: it now reports another model or size, or it was taken out and put back. Choose the card again.',
      text: `device ${device} changed since it was confirmed (now ${cardModel}, ${2 * cardSize} bytes)`,
    });
    assert.equal(await visit.page.locator('#confirm').inputValue(), confirmText, 'typed text kept');
    await visit.check('confirm-refused');
    expectUnchanged(sim);

    // A wrong confirmation is kept in its field, with the error next to it.
    sim.setDisks(diskList(cardSize));
    assert.equal(await confirm(visit, confirmText.toLowerCase()), 422);
    const input = visit.page.locator('#confirm');
    assert.equal(await input.inputValue(), confirmText.toLowerCase());
    assert.equal(await input.getAttribute('aria-invalid'), 'true');
    const described = await input.evaluate((e) =>
      e
        .getAttribute('aria-describedby')
        .split(' ')
        .map((id) => document.getElementById(id).textContent)
        .join(' | '),
    );
    assert.match(described, new RegExp(`^${confirmText} \\| .*letter case.* \\| What you typed`));
    await visit.check('confirm-mistyped');

    // The card is back, but changes once more before the elevated writer looks at it.
    sim.setDisks(diskList(cardSize + MiB), 'elevated-disks.json');
    await write(visit);
    await expectFailed(visit, {
      refused: true,
      heading: 'Nothing was written',
      title: 'Refused. Nothing was written',
      lead: /stopped before it touched the card\. The card is unchanged/,
      text: /was the card swapped\?/,
    });
    expectUnchanged(sim);
  });

  flow(linux, '7. wrong checksum, another key, no signature', async (begin) => {
    const { sim, visit } = await begin();
    await chooseCard(visit);
    const wrong = sha256('not the image');
    assert.equal(await upload(visit, { sha: wrong }), 303);
    await expectImageRefused(visit, {
      field: 'sha256',
      lead: /^The image does not have the checksum you typed\. Copy the checksum of this image from the Tarrowind download page/,
      text: `checksum mismatch: expected sha256 ${wrong}, image has ${fx.sha}`,
    });
    await visit.check('image-refused');

    assert.equal(await upload(visit, { signature: fx.otherSignature }), 303);
    await expectImageRefused(visit, {
      field: 'signature',
      lead: /^This image was not signed by Tarrowind's release key\./,
      text: `signature check failed: signed by key ${fx.other.id}, not by the pinned release key ${fx.release.id}`,
    });
    await visit.check('image-other-key');

    await visit.page.locator('#image').setInputFiles(fx.image);
    await visit.page.locator('#sha256').fill(fx.sha);
    assert.equal(await submit(visit, 'Verify the image', '/image'), 303);
    await checked(visit);
    await expectImageRefused(visit, {
      field: 'signature',
      lead: /^The image came without its signature\. Add the \.minisig file that came with the image/,
      text: 'signature check failed: no signature found (looked for tarrowind.img.minisig and tarrowind.img.sig)',
    });
    await visit.check('image-no-signature');
    expectUnchanged(sim);
  });

  flow(linux, '8. a stack of three cards with one image check, then quit', async (begin) => {
    const { sim, app, visit } = await begin();
    let checks = 0;
    visit.page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname.endsWith('/image')) checks++;
    });
    await chooseCard(visit);
    assert.equal(await typePath(visit, fx.image), 303);
    await expectVerified(visit, 'tarrowind.img');
    await write(visit);
    await expectWritten(visit, sim);
    // The simulated machine lets the card go without new rights, as Windows does.
    assert.equal(await submit(visit, 'Eject the card', '/eject'), 303);
    assert.equal(
      await visit.page.getByRole('status').innerText(),
      'The card was ejected. Take it out and put it into the Tarrowind box.',
    );
    assert.equal(await visit.page.getByRole('button', { name: 'Eject the card' }).count(), 0);
    await visit.check('done-ejected');

    for (let n = 2; n <= 3; n++) {
      // "Write another card" keeps the image: the next card goes straight to its confirmation.
      assert.equal(await submit(visit, 'Write another card', '/next'), 303);
      assert.equal(visit.route(), '/card');
      await visit.page.goto(visit.page.url().replace(/\/card$/, '/result'));
      assert.equal(visit.route(), '/card', 'the result is gone');
      // The written card is taken out and the next one put in.
      sim.newCard(`SIM000${n}`);
      await visit.page.getByRole('link', { name: 'Look again' }).click();
      await visit.page.waitForLoadState('load');
      assert.equal(await visit.page.locator('label.pick .new-card').count(), 1, 'the new card is marked');
      await chooseCard(visit, { kept: true, name: `card-${n}` });
      await confirmPage(visit);
      visit.progress.length = 0;
      await write(visit);
      await expectWritten(visit, sim, { session: n });
    }
    assert.equal(checks, 1, 'the image was checked once for the three cards');

    // "Use a different image" forgets the image: the next card goes to the image step.
    assert.equal(await submit(visit, 'Use a different image', '/reset'), 303);
    await chooseCard(visit, { name: 'card-again' });

    const appDirs = () => fs.readdirSync(sim.tmp).filter((n) => n.startsWith('tarrowind-kelvane-'));
    assert.equal(appDirs().length, 1);
    await visit.page.getByRole('link', { name: 'Back' }).click();
    await visit.page.waitForURL(/\/card$/);
    assert.equal(await submit(visit, 'Quit', '/quit'), 200);
    assert.equal(await visit.heading(), 'Tarrowind Kelvane has stopped.');
    await visit.check('quit');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.deepEqual(appDirs(), [], 'the temporary directory is gone');
  });

  flow(linux, '9. a card in use is shown as unavailable before it is chosen', async (begin) => {
    const { sim, visit } = await begin();
    const inUse = diskList(cardSize);
    inUse[1].Letters = ['E:'];
    inUse[1].DriveTypes = [2];
    sim.setDisks(inUse);
    await visit.page.reload();
    const row = visit.page.locator('label.pick');
    assert.match(await row.innerText(), /In use: open at E:\. Eject it first, then press Look again\./);
    assert.ok(await visit.page.locator('input[name=device]').isDisabled());
    assert.ok(await visit.page.getByRole('button', { name: 'Use this card' }).isDisabled());
    assert.match(await row.innerText(), /SD card slot/);
    await visit.check('card-in-use');

    sim.setDisks(diskList(cardSize));
    await visit.page.getByRole('link', { name: 'Look again' }).click();
    await visit.page.waitForLoadState('load');
    await chooseCard(visit);
  });

  flow(linux, '10. a counterfeit card, which holds less than it says', async (begin) => {
    // The card holds 8 MiB and wraps around there: the image's last chunk lands on its start.
    const { sim, visit } = await begin({ switches: { 'wrap-at': 8 * MiB } });
    await chooseCard(visit);
    assert.equal(await upload(visit), 303);
    await expectVerified(visit, 'tarrowind.img');
    await write(visit);
    await expectFailed(visit, {
      refused: false,
      heading: 'The card is not usable',
      title: 'Write failed',
      lead: /^Do not put this card into the box\. This card reports 34 MB but seems to hold only about 8\.4 MB: it is probably counterfeit\./,
      text: /^verify failed at chunk 2 .*read-back mismatch at byte offset \d+ .*it seems to hold only 8388608 bytes/,
      name: 'counterfeit',
    });
    assert.ok(sim.cardBytes().subarray(0, MiB).every((b) => b === 0), "the card's start is wiped");
  });

  flow(linux, '11. the card taken out during the write', async (begin) => {
    const { sim, visit } = await begin({ switches: { 'pulled-at': 2 * chunk + 5 } });
    await chooseCard(visit);
    assert.equal(await upload(visit), 303);
    await expectVerified(visit, 'tarrowind.img');
    await write(visit);
    await expectFailed(visit, {
      refused: false,
      heading: 'The card is not usable',
      title: 'Write failed',
      lead: /^Do not put this card into the box\. The card was removed during the write, or its reader was unplugged\. Put it back, then write it again\.$/,
      text: /^write failed at chunk 2 \(offset 8388608\): /,
      name: 'removed',
    });
    assert.ok(!sim.cardBytes().equals(sim.original), 'the card was written in part');
  });

  flow(linux, 'without a pinned key every page warns and every image is refused', async (begin) => {
    const { visit } = await begin({ key: false });
    await chooseCard(visit);
    assert.equal(await upload(visit), 422);
    const banner = await visit.refusal();
    assert.equal(banner.title, 'Image refused');
    assert.match(banner.lead, /no usable release key/);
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
