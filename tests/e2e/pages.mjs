// The browser side: Debian's chromium driven through playwright-core, and the checks that every
// page of the wizard must pass.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

// The flags that work on this machine; playwright gives each launch a fresh --user-data-dir.
const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KELVANE_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
  });
}

// Chromium reports a page that navigates away under an evaluation with one of these.
function navigatedAway(err) {
  return /Execution context was destroyed|Target page, context or browser has been closed|navigation/i.test(
    String(err),
  );
}

// One user's visit: a fresh browser context (no cookie yet), what went wrong on its pages, and
// the progress pages it saw.
export class Visit {
  static async open(browser, address, { shots, keyPinned = true }) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const visit = new Visit(context, page, shots, keyPinned);
    // A policy violation is also a console error; this names the directive and what it blocked.
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
    });
    const response = await page.goto(address);
    assert.equal(response.status(), 200, 'the start address opens a page');
    return visit;
  }

  constructor(context, page, shots, keyPinned) {
    this.context = context;
    this.page = page;
    this.shots = shots;
    this.keyPinned = keyPinned;
    this.shotCount = 0;
    this.problems = [];
    this.progress = []; // {phase, line, cancelling} of every progress page served
    this.documents = new Set(); // the addresses of the pages themselves
    fs.mkdirSync(shots, { recursive: true });
    page.setDefaultTimeout(60000);
    page.on('console', (m) => {
      // A page's own status (a 422 refusal) is the flow's to check, not a fault of the page.
      const ownStatus =
        m.text().startsWith('Failed to load resource') && this.documents.has(m.location().url);
      if (m.type() === 'error' && !ownStatus) this.problems.push(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => this.problems.push(`page error: ${e}`));
    page.on('requestfailed', (r) => {
      // A reload that a click or the next reload replaced is aborted; that is no fault.
      if (r.resourceType() !== 'document')
        this.problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`);
    });
    page.on('response', async (r) => {
      if (r.request().resourceType() !== 'document') {
        if (r.status() >= 400) this.problems.push(`${r.status()}: ${r.url()}`);
        return;
      }
      this.documents.add(r.url());
      if (!new URL(r.url()).pathname.endsWith('/progress') || r.status() !== 200) return;
      try {
        this.progress.push(progressOf(await r.text()));
      } catch {
        // the body went with a page that was replaced at once; the next reload reports again
      }
    });
  }

  // The page's path after the session token.
  route() {
    return new URL(this.page.url()).pathname.replace(/^\/[0-9a-f]{64}/, '');
  }

  heading() {
    return this.page.locator('main h1').innerText();
  }

  // The alert banner of a refusal: its title and text.
  async refusal() {
    const banner = this.page.locator('.error-banner.refusal');
    return {
      title: (await banner.locator('strong').textContent()).trim(),
      text: (await banner.locator('[data-refusal]').textContent()).trim(),
    };
  }

  // Every page: no console error, nothing blocked or missing, the fonts and logos loaded, the
  // key warning exactly when no key is pinned; then a screenshot.
  async check(name) {
    for (let attempt = 0; ; attempt++) {
      try {
        await this.#checkOnce(name);
        return;
      } catch (err) {
        // The progress page reloads itself every second; look again at the next one.
        if (attempt >= 5 || !navigatedAway(err)) throw err;
        await this.page.waitForLoadState('load');
      }
    }
  }

  async #checkOnce(name) {
    const page = this.page;
    await page.waitForLoadState('load');
    assert.equal(this.route(), routeOf(name), `${name}: the page's address`);
    const seen = await page.evaluate(async () => {
      await document.fonts.ready;
      return {
        violations: window.__violations,
        fonts: [...document.fonts]
          .filter((f) => f.status === 'loaded')
          .map((f) => f.family.replaceAll('"', '')),
        bodyFont: getComputedStyle(document.body).fontFamily,
        images: [...document.images].map((i) => ({
          src: i.src,
          ok: i.complete && i.naturalWidth > 0,
        })),
        keyWarning: document.querySelector('.key-warning')?.innerText ?? null,
        title: document.title,
      };
    });
    assert.deepEqual(this.problems, [], `${name}: problems on the page`);
    assert.deepEqual(seen.violations, [], `${name}: the content policy blocked something`);
    assert.match(seen.bodyFont, /Poppins/, `${name}: the body's font`);
    assert.ok(seen.fonts.includes('Poppins'), `${name}: Poppins loaded (${seen.fonts})`);
    assert.ok(seen.images.length > 0, `${name}: the logo is on the page`);
    for (const image of seen.images) assert.ok(image.ok, `${name}: ${image.src} loads`);
    if (this.keyPinned) {
      assert.equal(seen.keyWarning, null, `${name}: no key warning with a pinned key`);
    } else {
      assert.match(
        seen.keyWarning ?? '',
        /^This build cannot verify any image\./,
        `${name}: the key warning`,
      );
    }
    assert.match(seen.title, / · Tarrowind Kelvane$/);
    await this.screenshot(name);
    assert.equal(this.route(), routeOf(name), `${name}: the page stayed for its screenshot`);
  }

  async screenshot(name) {
    this.shotCount += 1;
    const file = path.join(this.shots, `${String(this.shotCount).padStart(2, '0')}-${name}.png`);
    await this.page.screenshot({ path: file, fullPage: true });
  }

  // Waits for the first progress page that `want` accepts.
  async progressWhere(want) {
    await this.page.waitForURL(/\/(progress|result)$/);
    for (;;) {
      const found = this.progress.find(want);
      if (found) return found;
      if (this.route() === '/result')
        throw new Error(`the write ended first; progress seen: ${JSON.stringify(this.progress)}`);
      await this.page.waitForEvent('response', {
        predicate: (r) => /\/(progress|result)$/.test(r.url()),
      });
    }
  }

  async close() {
    await this.context.close();
  }
}

// The route of a checked page, from the first word of its name.
function routeOf(name) {
  const page = name.split('-')[0];
  return `/${{ done: 'result', failed: 'result', refused: 'result' }[page] ?? page}`;
}

// What a progress page says: its heading, the line of figures or the note, and the cancel state.
function progressOf(html) {
  const text = (re) => (html.match(re)?.[1] ?? '').replace(/<[^>]+>/g, '').trim();
  return {
    phase: text(/<h1>([\s\S]*?)<span class="heading-dot">/),
    line: text(/<p class="bytes">([\s\S]*?)<\/p>/),
    cancelling: /<button[^>]*disabled[^>]*>Cancelling…<\/button>/.test(html),
  };
}
