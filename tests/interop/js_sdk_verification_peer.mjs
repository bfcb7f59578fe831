// The owner as matrix-js-sdk with its Rust crypto, the engine of the common web client, verifying
// another user by emoji (SAS) in their encrypted chat. Driven line by line, for the C++ tests that play
// the other side with the Matrix library.
//
//   node js_sdk_verification_peer.mjs URL GATEWAY_KEY USERNAME PASSWORD
//
// matrix-js-sdk comes from the prefix scripts/install-deps installs it into (ZELVO_JS_PEERS, by default
// /opt/zelvo-js-peers). It logs in, sets up cross-signing, syncs, and prints `READY <device id>`. Then,
// on its input:
//
//   join <room>              joins the room
//   devices <user>           prints DEVICES and the ids of the devices it knows of `user`, asking the
//                            homeserver first when it has not tracked them yet
//   request <user> <room>    asks `user` for a verification in the room
//   accept                   takes up the request that came (REQUEST)
//   confirm | mismatch       the emoji match, or not
//   status <user>            prints STATUS verified|unverified: whether it trusts `user` as cross-signing verified
//   new-identity             replaces its cross-signing keys with new ones, as after a lost recovery key;
//                            prints NEW-IDENTITY
//   quit
//
// and on its output: `REQUEST` when a request came, `SAS <three numbers> <seven emoji numbers>` when the
// keys are exchanged, `DONE` when the verification ended well, `CANCELLED <code>` when it did not, and
// `FAILED <text>` for anything that went wrong here. Everything else it or the SDK has to say goes to
// standard error.
import { readFileSync } from "node:fs";
import readline from "node:readline";

const prefix = process.env.ZELVO_JS_PEERS || "/opt/zelvo-js-peers";
const say = (...words) => process.stdout.write(words.join(" ") + "\n");
for (const level of ["log", "info", "debug", "trace"])
    console[level] = (...args) => console.error(...args);

const sdk = await import(`${prefix}/node_modules/matrix-js-sdk/lib/index.js`);
const { CryptoEvent, VerificationPhase, VerificationRequestEvent, VerifierEvent } = await import(
    `${prefix}/node_modules/matrix-js-sdk/lib/crypto-api/index.js`);

// The emoji numbers, by symbol (variation selectors aside, which not every table carries).
const plain = (symbol) => symbol.replace(/\uFE0F/g, "");
const emojiTable = JSON.parse(readFileSync(new URL("../../matrix/crypto/verification/sas-emoji.json", import.meta.url)));
const emojiNumber = (symbol) => emojiTable.find((entry) => plain(entry.emoji) === plain(symbol)).number;

const [url, gatewayKey, username, password] = process.argv.slice(2);
const fetchFn = (input, init = {}) => {
    const headers = new Headers(init.headers);
    headers.set("X-ZELVO-Auth", gatewayKey);
    return fetch(input, { ...init, headers });
};

let authUploadDeviceSigningKeys;

async function signIn() {
    const login = await sdk.createClient({ baseUrl: url, fetchFn }).login("m.login.password", {
        identifier: { type: "m.id.user", user: username },
        password,
    });
    const client = sdk.createClient({
        baseUrl: url, fetchFn, userId: login.user_id, accessToken: login.access_token, deviceId: login.device_id,
    });
    await client.initRustCrypto({ useIndexedDB: false });
    authUploadDeviceSigningKeys = (makeRequest) => makeRequest({
        type: "m.login.password", identifier: { type: "m.id.user", user: login.user_id }, password,
    });
    await client.getCrypto().bootstrapCrossSigning({ authUploadDeviceSigningKeys });
    const synced = new Promise((resolve) => client.on(sdk.ClientEvent.Sync, (state) => state === "PREPARED" && resolve()));
    await client.startClient({ initialSyncLimit: 10 });
    await synced;
    return client;
}

// Follows one request to its end, telling what the test needs to know.
function follow(request) {
    let verifying = false;
    const step = () => {
        if (request.phase === VerificationPhase.Started && request.verifier && !verifying) {
            verifying = true;
            const verifier = request.verifier;
            verifier.on(VerifierEvent.ShowSas, (shown) => {
                current.sas = shown;
                say("SAS", ...shown.sas.decimal, ...shown.sas.emoji.map(([symbol]) => emojiNumber(symbol)));
            });
            verifier.verify().catch(() => {}); // the end is told by the request's phase
        }
        if (request.phase === VerificationPhase.Done)
            say("DONE");
        if (request.phase === VerificationPhase.Cancelled)
            say("CANCELLED", request.cancellationCode);
    };
    request.on(VerificationRequestEvent.Change, step);
    step();
}

const current = { request: null, sas: null };

async function main() {
    const client = await signIn();
    const crypto = client.getCrypto();
    client.on(CryptoEvent.VerificationRequestReceived, (request) => {
        current.request = request;
        follow(request);
        say("REQUEST");
    });
    say("READY", client.getDeviceId());
    for await (const line of readline.createInterface({ input: process.stdin })) {
        console.error("js-sdk peer:", line);
        const [command, ...words] = line.trim().split(/\s+/);
        if (command === "quit")
            break;
        if (command === "join")
            await client.joinRoom(words[0]);
        else if (command === "devices") {
            const devices = (await crypto.getUserDeviceInfo([words[0]], true)).get(words[0]);
            say("DEVICES", ...(devices ? devices.keys() : []));
        } else if (command === "request") {
            current.request = await crypto.requestVerificationDM(words[0], words[1]);
            follow(current.request);
        } else if (command === "accept")
            await current.request.accept();
        else if (command === "confirm")
            await current.sas.confirm();
        else if (command === "mismatch")
            current.sas.mismatch();
        else if (command === "new-identity") {
            await crypto.bootstrapCrossSigning({ setupNewCrossSigning: true, authUploadDeviceSigningKeys });
            say("NEW-IDENTITY");
        } else if (command === "status") {
            const status = await crypto.getUserVerificationStatus(words[0]);
            say("STATUS", status.isCrossSigningVerified() ? "verified" : "unverified");
        }
    }
    client.stopClient();
    process.exit(0);
}

main().catch((error) => {
    say("FAILED", String(error).replace(/\n/g, " "));
    process.exit(1);
});
