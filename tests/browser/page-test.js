// Drives the example web page in Debian's chromium through the DevTools protocol (puppeteer-core,
// never a downloaded browser) and checks what the page shows. Run by tests/browser/run.sh, which
// prepares the home, the handler registration, the policy and the servers; see there.
//   MODE=installed      the demo card listed, a wrong PIN explained, a PIN change and back, a
//                       signature verified (the agent is started by the browser's quorvane:// link)
//   MODE=not-installed  no handler: the page says Quorvane seems not installed
//   MODE=screenshot     headless; the link is handed to the agent by this script, as xdg-open
//                       would, and the page is photographed (SCREENSHOT=path)
"use strict";
const puppeteer = require("puppeteer-core");
const { execFile } = require("node:child_process");

const env = process.env;
const mode = env.MODE || "installed";
const headless = mode === "screenshot";

function check(condition, what) {
  if (!condition) throw new Error(`FAILED: ${what}`);
  console.log(`ok: ${what}`);
}

async function textOf(page, selector) {
  return page.$eval(selector, (node) => node.textContent);
}

// Waits until the element's text contains one of the texts (or any text but `from`); returns it.
async function waitForText(page, selector, texts, timeout = 20000) {
  await page.waitForFunction(
    (s, t) => { const n = document.querySelector(s); return n && t.some((x) => n.textContent.includes(x)); },
    { timeout, polling: 100 }, selector, texts);
  return textOf(page, selector);
}

async function changePin(page, from, to) {
  await page.$eval("#pin-result", (node) => { node.textContent = ""; });
  await page.type("#old-pin", from);
  await page.type("#new-pin", to);
  await page.click("#pin-form button[type=submit]");
  return waitForText(page, "#pin-result", ["changed", "wrong", "locked", "length", "problem"]);
}

(async () => {
  const firefox = env.BROWSER_KIND === "firefox";
  const browser = await puppeteer.launch(firefox ? {
    // Firefox ESR over WebDriver BiDi; its handler preferences take the place of chromium's policy.
    browser: "firefox",
    executablePath: "/usr/bin/firefox-esr",
    headless,
    userDataDir: env.PROFILE_DIR,
    extraPrefsFirefox: {
      "network.protocol-handler.external.quorvane": true,
      "network.protocol-handler.expose.quorvane": false,
      "network.protocol-handler.warn-external.quorvane": false,
      "security.external_protocol_requires_permission": false,
    },
    defaultViewport: { width: 1000, height: 900 },
  } : {
    executablePath: env.CHROMIUM || "/usr/bin/chromium",
    headless,
    userDataDir: env.PROFILE_DIR,
    // Root needs --no-sandbox; the rest keeps an offline chromium from calling home.
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--no-first-run", "--disable-quic", "--disable-dev-shm-usage", "--window-size=1100,1000"],
    defaultViewport: { width: 1000, height: 900 },
  });
  try {
    const page = await browser.newPage();
    page.on("pageerror", (error) => console.log(`page error: ${error.message}`));
    await page.goto(env.PAGE_URL, { waitUntil: "load" });
    // The page asks its server for a link as soon as its socket opens.
    await page.waitForFunction(() => typeof links !== "undefined" && links.taviro, { timeout: 10000 });

    if (mode === "screenshot") {
      const link = await page.evaluate(() => links.taviro);
      await page.click("#connect-button");
      execFile(env.AGENT, [link]); // what xdg-open does with the link
    } else {
      await page.click("#connect-button");
    }

    if (mode === "not-installed") {
      const status = await waitForText(page, "#status", ["not to be installed"], 15000);
      check(/Quorvane seems not to be installed/.test(status), `the page says Quorvane seems not installed ("${status}")`);
      check(await page.$("#status a[href='#install']") !== null, "it links to the install section");
      return;
    }

    const cards = await waitForText(page, "#card-list", [env.CARD_NUMBER, "No card"]);
    check(cards.includes(env.CARD_NUMBER), `the demo card ${env.CARD_NUMBER} is listed`);
    check(cards.includes("Demo Card Holder") && (await page.$("#card-list .badge.qualified")) !== null,
          "its certificate with holder and qualification");
    check((await textOf(page, "#status")).startsWith("Connected to Quorvane"), "the agent's hello is shown");

    if (mode === "screenshot") {
      await page.screenshot({ path: env.SCREENSHOT, fullPage: true });
      console.log(`screenshot: ${env.SCREENSHOT}`);
      return;
    }

    const wrong = await changePin(page, "999999", "246810");
    check(/The current PIN is wrong \(\d+ tr(y|ies) left\)/.test(wrong), `a wrong PIN is explained ("${wrong}")`);
    check((await changePin(page, "123456", "246810")) === "The PIN has been changed.", "the PIN is changed");
    check((await changePin(page, "246810", "123456")) === "The PIN has been changed.", "and changed back");

    await page.click("#sign-form button[type=submit]");
    const signed = await waitForText(page, "#sign-result", ["verified", "not", "problem", "cancelled"]);
    check(signed === "Signed: signature verified.", `a signature is verified ("${signed}")`);
  } finally {
    // The agent that xdg-open started inherits chromium's output pipes: waiting for them to close
    // would wait for the agent. Chromium itself is gone within the second.
    await Promise.race([browser.close(), new Promise((resolve) => setTimeout(resolve, 2000))]);
    browser.process()?.kill("SIGKILL");
  }
})().then(() => process.exit(0), (error) => {
  console.error(error.message || error);
  process.exit(1);
});
