// The page of the example web application. It talks only to its own server, over one WebSocket
// ("/page"); the server talks to the Quorvane agent. Messages between page and server:
//   page -> server  {type:"link", protocol}                 a fresh quorvane:// link for this page
//                   {type:"request", id, protocol, request} a command for the agent, relayed
//                   {type:"sign", id, text, certificate}    sign the text's SHA-256 hash
//   server -> page  {type:"link", protocol, link}
//                   {type:"agent", protocol, name, version, system}   the agent has connected
//                   {type:"response", id, response}         the agent's answer (checked by the server)
//                   {type:"closed", protocol}
"use strict";

const AGENT_WAIT_MS = 10000; // no agent by then: Quorvane is probably not installed
const $ = (id) => document.getElementById(id);

const server = new WebSocket(`ws://${location.host}/page`);
const links = {};         // protocol -> the link to open next
const connected = {};     // protocol -> true while the agent is connected
const waiting = new Map(); // request id -> resolve
let nextId = 1;
let cards = [];

server.addEventListener("open", () => ask({ type: "link", protocol: "taviro" }));
server.addEventListener("close", () => setStatus("The connection to the web server is lost. Reload the page.", "error"));
server.addEventListener("message", (event) => {
  const message = JSON.parse(event.data);
  if (message.type === "link") {
    links[message.protocol] = message.link;
  } else if (message.type === "agent") {
    connected[message.protocol] = true;
    clearTimeout(agentTimers[message.protocol]);
    onAgent(message);
  } else if (message.type === "closed") {
    connected[message.protocol] = false;
    // A new link for the next attempt: each link is good for one connection.
    ask({ type: "link", protocol: message.protocol });
    if (message.protocol === "taviro") {
      setStatus("The agent has closed the connection.", "error");
      $("connect-button").disabled = false;
    }
  } else if (message.type === "response" && waiting.has(message.id)) {
    waiting.get(message.id)(message.response);
    waiting.delete(message.id);
  }
});

function ask(message) {
  server.send(JSON.stringify(message));
}

// Sends a command to the agent through the server; resolves with the agent's answer.
function request(protocol, command) {
  const id = nextId++;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    ask({ type: "request", id, protocol, request: command });
  });
}

function setStatus(text, kind) {
  $("status").textContent = text;
  $("status").className = kind || "";
}

// Opening the link hands it to the browser, which hands it to the agent (or asks the user to).
const agentTimers = {};
function openAgent(protocol, onTimeout) {
  if (!links[protocol]) return false;
  const link = links[protocol];
  delete links[protocol];
  agentTimers[protocol] = setTimeout(onTimeout, AGENT_WAIT_MS);
  window.location.href = link;
  return true;
}

$("connect-button").addEventListener("click", () => {
  if (!openAgent("taviro", notInstalled)) return;
  $("connect-button").disabled = true;
  setStatus("Waiting for the Quorvane agent…");
});

function notInstalled() {
  $("connect-button").disabled = false;
  ask({ type: "link", protocol: "taviro" });
  $("status").className = "error";
  $("status").replaceChildren(
    "Quorvane seems not to be installed on this computer: the agent did not answer. ",
    Object.assign(document.createElement("a"), { href: "#install", textContent: "How to install it" }),
  );
}

async function onAgent(hello) {
  if (hello.protocol === "signer") return signWhenReady();
  setStatus(`Connected to ${hello.name} ${hello.version} (${hello.system}).`, "ok");
  await showInventory();
  ask({ type: "link", protocol: "signer" });
}

// ---- Readers, cards, keys, certificates -------------------------------------------------------

async function showInventory() {
  const readers = await request("taviro", { command: "get_reader_list" });
  if (!isOk(readers, $("status"))) return;
  $("reader-list").replaceChildren(...readers.result.map((reader) =>
    element("li", `${reader.name}: ${reader.card_present ? "card present" : "no card"}`)));

  const list = await request("taviro", { command: "get_card_list" });
  if (!isOk(list, $("status"))) return;
  cards = list.result.filter((card) => card.number); // cards of unknown models carry no number
  const boxes = [];
  for (const card of cards) {
    const keys = await request("taviro", { command: "get_public_key_list", card_number: card.number });
    const certificates = await request("taviro", { command: "get_certificate_list", card_number: card.number });
    boxes.push(cardBox(card, keys.result || [], certificates.result || []));
    card.certificates = certificates.result || [];
  }
  if (boxes.length === 0) boxes.push(element("p", "No card found. Insert one and connect again."));
  $("card-list").replaceChildren(...boxes);
  $("cards").hidden = false;

  $("pin-card").replaceChildren(...cards.map((card) => option(card.number, `${card.model} ${card.number}`)));
  $("pin").hidden = cards.length === 0;
  const certificates = cards.flatMap((card) => card.certificates);
  $("sign-certificate").replaceChildren(...certificates.map((c) => option(c.value, holder(c.subject))));
  $("sign").hidden = certificates.length === 0;
}

function cardBox(card, keys, certificates) {
  const box = element("div", "", "card");
  box.append(element("h3", `${card.model} · ${card.number}`));
  const rows = [
    ["Reader", card.reader_name],
    ["PIN", `${card.pin_counter} tries left; ${card.min_pin_len} to ${card.max_pin_len} characters`],
    ["Keys", keys.map((key) => key.type === "RSA" ? `RSA ${key.length} bits` : `EC ${key.curve}`).join(", ") || "none"],
  ];
  const table = element("table");
  for (const [name, value] of rows) table.append(row(name, value));
  for (const certificate of certificates) {
    const cell = element("td");
    cell.append(`${holder(certificate.subject)}, issued by ${holder(certificate.issuer)}, valid ` +
      `${certificate.not_before} to ${certificate.not_after} `);
    cell.append(certificate.qualified ? element("span", "qualified", "badge qualified")
                                      : element("span", "not qualified", "badge"));
    const tr = element("tr");
    tr.append(element("th", "Certificate"), cell);
    table.append(tr);
  }
  box.append(table);
  return box;
}

// The common name of a distinguished name, which is what people call its holder.
function holder(name) {
  const match = /CN=([^,/]+)/.exec(name || "");
  return match ? match[1] : name;
}

// ---- PIN change --------------------------------------------------------------------------------

$("pin-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const result = $("pin-result");
  result.textContent = "Changing the PIN…";
  result.className = "";
  // The PINs go to our server over the page's connection (HTTPS in a real deployment); the server
  // encrypts them for the agent. {"encrypt": …} tells it which members to encrypt.
  const answer = await request("taviro", {
    command: "change_pin",
    card_number: $("pin-card").value,
    old_pin_encrypted: { encrypt: $("old-pin").value },
    new_pin_encrypted: { encrypt: $("new-pin").value },
  });
  $("old-pin").value = "";
  $("new-pin").value = "";
  if (isOk(answer, result)) {
    result.textContent = "The PIN has been changed.";
    result.className = "ok";
  }
});

// ---- Signing -----------------------------------------------------------------------------------

let signPending = false;
$("sign-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const result = $("sign-result");
  result.className = "";
  signPending = true;
  if (connected.signer) return signWhenReady();
  result.textContent = "Waiting for the agent's signing connection…";
  // Signing has a connection of its own, opened with the user's click.
  if (!openAgent("signer", () => {
    signPending = false;
    ask({ type: "link", protocol: "signer" });
    result.textContent = "The agent did not connect for signing: it may not be set up for signing " +
      "(a signer section in its configuration).";
    result.className = "error";
  })) {
    result.textContent = "Signing is not ready yet. Try again in a moment.";
    signPending = false;
  }
});

async function signWhenReady() {
  if (!signPending) return;
  signPending = false;
  const result = $("sign-result");
  result.textContent = "The agent asks for the card's PIN…";
  const id = nextId++;
  const answer = await new Promise((resolve) => {
    waiting.set(id, resolve);
    ask({ type: "sign", id, text: $("sign-text").value, certificate: $("sign-certificate").value });
  });
  if (!isOk(answer, result)) return;
  // "verified" is the server's own check of the signature against the certificate.
  result.textContent = answer.verified ? "Signed: signature verified." : "Signed, but the signature does not verify.";
  result.className = answer.verified ? "ok" : "error";
}

// ---- Errors as people read them ----------------------------------------------------------------

function isOk(answer, where) {
  if (answer.status === "ok") return true;
  where.textContent = explain(answer);
  where.className = "error";
  return false;
}

function explain(answer) {
  const tries = (n) => (n === 1 ? "1 try left" : `${n} tries left`);
  switch (answer.status) {
    case "pin_incorrect": return `The current PIN is wrong (${tries(answer.pin_counter)}).`;
    case "pin_locked": return "The PIN is locked. Unblock it with the PUK.";
    case "pin_length_invalid": {
      const card = cards.find((c) => c.number === $("pin-card").value);
      return card ? `A PIN has ${card.min_pin_len} to ${card.max_pin_len} characters.` : "The PIN has the wrong length.";
    }
    case "card_not_found": return "The card is not there any more. Insert it and connect again.";
    case "decrypt_error": return "The agent could not read the PIN sent to it. Connect again.";
    case "user_cancelled": return "The PIN entry was cancelled.";
    case "authentication_failed": return "The PIN was wrong, or it is locked.";
    case "certificate_not_found":
    case "key_not_found": return "The card with this certificate or its key is not there.";
    case "example_error": return answer.comment;
    default: return `The card reported a problem (${answer.status || "no answer"}).`;
  }
}

// ---- Small helpers -----------------------------------------------------------------------------

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function row(name, value) {
  const tr = element("tr");
  tr.append(element("th", name), element("td", value));
  return tr;
}

function option(value, text) {
  const node = element("option", text);
  node.value = value;
  return node;
}
