// The web bridge's page: markup, style, script, and the policy that pins the last two.
#include "net/bridge/page.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace tandemdesk::net::bridge {

namespace {

// These bytes, including the line break after the opening delimiter, are both inserted into the
// page and hashed for the policy, so an edit here changes the two together. The text must not
// contain a closing style tag, which would end the block early. The hidden class needs its
// !important: the id rules for the viewer, the overlay and, from 900px width, the main area set
// display themselves and would otherwise beat a class, so elements the script hides would stay
// visible. The dark scheme replaces only some of the colour variables; --on keeps its value from
// the first rule.
constexpr std::string_view k_style = R"css(
:root{--bg:#f5f6f8;--card:#ffffff;--fg:#1c1e21;--muted:#6b7280;--line:#e2e4e8;--accent:#3b82f6;--on:#ffffff;--err:#dc2626}
@media (prefers-color-scheme:dark){:root{--bg:#16181c;--card:#1f2228;--fg:#e8eaed;--muted:#9aa0a8;--line:#32363e;--accent:#4f8ef7;--err:#f87171}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
main{max-width:560px;margin:0 auto;padding:24px 12px}
header{display:flex;align-items:center;gap:10px;margin-bottom:16px}
header h1{font-size:20px;margin:0}
header svg{width:26px;height:26px}
.note{color:var(--muted);font-size:13px}
.card{background:var(--card);border:1px solid var(--line);border-radius:12px;padding:16px;margin-bottom:16px}
.card h2{font-size:14px;margin:0 0 10px}
.pin{text-align:center;padding:40px 16px}
.pin .buttons{justify-content:center}
.pin input{width:180px;font-size:28px;letter-spacing:8px;text-align:center}
input,textarea{background:var(--bg);color:var(--fg);border:1px solid var(--line);border-radius:8px;font-size:15px;padding:6px 8px}
textarea{width:100%;min-height:70px;resize:vertical}
button{background:var(--accent);color:var(--on);border:0;border-radius:8px;padding:8px 16px;font-size:14px;cursor:pointer}
button.quiet{background:transparent;color:var(--accent)}
button:disabled{opacity:.5}
.msg{min-height:1.5em;color:var(--err);font-size:13px;margin-top:8px}
.drop{border:2px dashed var(--line);border-radius:12px;padding:28px;text-align:center;color:var(--muted);cursor:pointer}
.row{margin-top:10px}
.bar{height:4px;background:var(--line);border-radius:2px;overflow:hidden}
.bar>div{height:100%;width:0;background:var(--accent)}
.bad{color:var(--err)}
.bar.low>div{background:var(--err)}
.buttons{display:flex;gap:8px;margin-top:8px;flex-wrap:wrap}
.list{max-height:45vh;overflow:auto}
.file{display:flex;align-items:center;gap:10px;padding:8px 0;border-top:1px solid var(--line)}
.file:first-child{border-top:0}
.thumb{width:44px;height:44px;flex:none;display:flex;align-items:center;justify-content:center;font-size:26px;border-radius:6px;overflow:hidden}
.thumb img{width:44px;height:44px;object-fit:cover;cursor:zoom-in}
.name{flex:1;min-width:0;overflow-wrap:anywhere}
.size{font-size:12px;color:var(--muted)}
.file a{font-size:13px;color:var(--accent)}
.search{width:100%;margin:8px 0}
.hidden{display:none!important}
#viewer{position:fixed;inset:0;background:rgba(0,0,0,.75);display:flex;align-items:center;justify-content:center}
#viewer img{max-width:92vw;max-height:92vh}
#overlay{position:fixed;inset:8px;border:4px dashed var(--accent);border-radius:16px;background:rgba(59,130,246,.12);color:var(--accent);display:flex;align-items:center;justify-content:center;font-size:20px;pointer-events:none}
#toasts{position:fixed;left:50%;bottom:16px;transform:translateX(-50%);width:min(420px,92vw)}
.toast{background:var(--card);border:1px solid var(--err);border-radius:8px;padding:8px 12px;margin-top:8px}
footer{text-align:center;color:var(--muted);font-size:12px}
footer a{color:var(--muted)}
@media (min-width:900px){main{max-width:1000px}#main{display:grid;grid-template-columns:1fr 1.2fr;gap:16px}.drop{padding:48px}.list{max-height:62vh}}
)css";

// A file of up to CHUNK bytes goes up in one POST; a larger one is begun, sent in slices and
// finished. 40 MiB takes slices at offsets 0, 16777216 and 33554432, the last one 8 MiB long. The
// next offset is the written count the server reports, also on a 409, so a lost answer resumes at
// the right byte. Other failures wait 1, 2, 4, 8, 16 and then 30 s, and the tenth without a
// successful slice between gives up; 401, 413 and 429 stop at once. Names travel percent-encoded
// because header values cannot carry all of Unicode.
constexpr std::string_view k_script = R"js(
"use strict";
const $=id=>document.getElementById(id);
const CHUNK=16777216,PAGE=100,TRIES=10,THUMB=26214400;
let pin=sessionStorage.getItem("tdx-pin")||"";
let files=[],cap=PAGE,space=null,queue=[],sending=false,locked=true,poll=null;
function human(n){if(n>=1073741824)return(n/1073741824).toFixed(2)+" GB";if(n>=1048576)return(n/1048576).toFixed(1)+" MB";if(n>=1024)return Math.round(n/1024)+" KB";return n+" bytes"}
function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;if(text!==undefined)e.textContent=text;return e}
function toast(text){const t=el("div","toast",text);t.addEventListener("click",()=>t.remove());$("toasts").appendChild(t);setTimeout(()=>t.remove(),6000)}
function lock(text){sessionStorage.removeItem("tdx-pin");pin="";locked=true;queue=[];
  $("main").classList.add("hidden");$("pinview").classList.remove("hidden");$("pinmsg").textContent=text;stopPoll()}
class Fail extends Error{constructor(m,status,body){super(m);this.status=status;this.body=body}}
async function reply(r){let body=null;try{body=await r.json()}catch(e){}return judge({status:r.status,ok:r.ok,body})}
function pinned(h){return pin?Object.assign({"X-Pin":pin},h):h}
async function api(method,path,headers,body){const h=pinned(Object.assign({},headers||{}));
  let r;try{r=await fetch(path,{method,headers:h,body,credentials:"same-origin",cache:"no-store"})}catch(e){throw new Fail("connection failed",0,null)}
  return reply(r)}
async function list(refresh){const b=await api("GET","/api/list",refresh?{"X-Refresh":"1"}:null);files=b.files||[];render()}
async function refreshSpace(){try{space=await api("GET","/api/space");showSpace()}catch(e){}}
function showSpace(){const line=$("space");if(!space||!space.total){line.classList.add("hidden");return}
  line.classList.remove("hidden");$("spacetext").textContent=human(space.usable)+" free of "+human(space.total)+" on the computer";
  $("meter").firstChild.style.width=((space.total-space.free)/space.total*100)+"%";$("meter").classList.toggle("low",space.usable<1073741824)}
function stopPoll(){if(poll){clearInterval(poll);poll=null}}
function startPoll(){stopPoll();poll=setInterval(()=>{if(!locked&&!document.hidden)refreshSpace()},5000)}
async function connect(value,silent){
  if(!/^[0-9]{6}$/.test(value)){if(!silent)$("pinmsg").textContent="The PIN is 6 digits";return}
  pin=value;try{await list()}catch(e){if(!silent&&e.status!==401&&e.status!==429)$("pinmsg").textContent=e.message;return}
  sessionStorage.setItem("tdx-pin",pin);locked=false;$("pinview").classList.add("hidden");$("main").classList.remove("hidden");
  $("pinmsg").textContent="";refreshSpace();startPoll()}
const IMG=["png","jpg","jpeg","gif","webp","bmp","avif","svg","ico"];
const ICONS=[[IMG.concat(["heic","tif","tiff"]),"🖼️"],[["mp4","mov","mkv","avi","webm","m4v"],"🎬"],[["mp3","m4a","wav","flac","ogg","aac"],"🎵"],[["pdf"],"📕"],
  [["zip","rar","7z","tar","gz","bz2","xz","dmg","iso"],"📦"],[["doc","docx","odt","rtf","txt","md","pages"],"📝"],[["xls","xlsx","ods","csv","numbers"],"📊"],
  [["ppt","pptx","odp","key"],"📽️"],[["rs","js","ts","py","c","h","cpp","java","go","sh","json","toml","yaml","yml","html","css"],"💻"]];
function ext(n){const d=n.lastIndexOf(".");return d<0?"":n.slice(d+1).toLowerCase()}
function icon(n){const x=ext(n);for(const [l,i] of ICONS)if(l.includes(x))return i;return "📄"}
function link(f){return "/api/file/"+f.i+"/"+encodeURIComponent(f.name)}
function render(){const q=$("search").value.trim().toLowerCase();const shown=q?files.filter(f=>f.name.toLowerCase().includes(q)):files;
  $("count").textContent=files.length?(q?"("+shown.length+" of "+files.length+")":"("+files.length+")"):"";
  const box=$("list");box.replaceChildren();
  for(const f of shown.slice(0,cap)){const row=el("div","file"),th=el("div","thumb");
    if(IMG.includes(ext(f.name))&&f.size<=THUMB){const img=el("img");img.loading="lazy";img.alt="";img.src=link(f);
      img.addEventListener("error",()=>{th.replaceChildren();th.textContent=icon(f.name)});
      img.addEventListener("click",()=>{const v=$("viewer");v.replaceChildren(el("img"));v.firstChild.src=img.src;v.classList.remove("hidden")});th.appendChild(img)}
    else th.textContent=icon(f.name);
    const name=el("div","name");name.appendChild(el("div","",f.name));name.appendChild(el("div","size",human(f.size)));
    const a=el("a","","Download");a.href=link(f);a.download=f.name;row.append(th,name,a);box.appendChild(row)}
  $("empty").classList.toggle("hidden",files.length!==0);$("nomatch").classList.toggle("hidden",!(files.length&&!shown.length));
  const left=shown.length-Math.min(cap,shown.length);$("more").classList.toggle("hidden",left<=0);$("more").textContent="Show more ("+left+" remaining)"}
function enqueue(list){for(const f of list){if(space&&space.total&&f.size>space.usable){toast("Not enough space on the computer for “"+f.name+"” — needs "+human(f.size)+", "+human(space.usable)+" free");continue}queue.push(f)}pump()}
const wait=ms=>new Promise(r=>setTimeout(r,ms));
let current=null;
function xhr(path,headers,body,onprogress){return new Promise((resolve,reject)=>{const x=new XMLHttpRequest();current=x;x.open("POST",path);
  if(pin)x.setRequestHeader("X-Pin",pin);for(const k in headers)x.setRequestHeader(k,headers[k]);
  x.upload.onprogress=e=>onprogress(e.loaded);x.onerror=()=>reject(new Fail("connection failed",0,null));x.ontimeout=()=>reject(new Fail("timed out",0,null));
  x.onabort=()=>reject(new Fail("cancelled",0,null));
  x.onload=()=>{let b=null;try{b=JSON.parse(x.responseText)}catch(e){}resolve({status:x.status,ok:x.status>=200&&x.status<300,body:b})};x.send(body)})}
function judge(r){if(r.status===401){lock("Wrong PIN");throw new Fail("Wrong PIN",401,r.body)}
  if(r.status===429){const s=r.body&&r.body.retry_after_s!==undefined?r.body.retry_after_s:60;const m="Too many attempts — wait "+s+" s";lock(m);throw new Fail(m,429,r.body)}
  if(!r.ok)throw new Fail(r.body&&r.body.error?r.body.error:"error "+r.status,r.status,r.body);return r.body}
let openId=null;
// Locked out, the PIN is gone and the server would refuse the abort anyway.
function abortOpen(){const id=openId;openId=null;if(!id||!pin)return;
  try{fetch("/api/upload/abort",{method:"POST",headers:pinned({"X-Id":id}),keepalive:true}).catch(()=>{})}catch(e){}}
window.addEventListener("pagehide",()=>{if(current)current.abort();abortOpen()});
async function send(file,row){const bar=row.querySelector(".bar>div"),status=row.querySelector(".status");const start=Date.now();
  const show=done=>{bar.style.width=(file.size?done/file.size*100:100)+"%";const secs=(Date.now()-start)/1000;
    status.textContent=Math.floor(file.size?done/file.size*100:100)+"%"+(secs>=1?" · "+human(Math.round(done/secs))+"/s":"");status.classList.remove("bad")};
  const name={"X-Name":encodeURIComponent(file.name)};
  if(file.size<=CHUNK){judge(await xhr("/api/upload",name,file,show));return}
  const begun=await api("POST","/api/upload/begin",Object.assign({"X-Size":String(file.size)},name));openId=begun.id;
  let written=0,tries=0;
  while(written<file.size){const slice=file.slice(written,Math.min(file.size,written+CHUNK));let r;
    try{r=await xhr("/api/upload/chunk",{"X-Id":openId,"X-Offset":String(written)},slice,n=>show(written+n))}catch(e){r={status:0,error:e.message}}
    if(r.status===200){written=r.body&&typeof r.body.written==="number"?r.body.written:written+slice.size;tries=0;continue}
    if(r.status===409&&r.body&&typeof r.body.written==="number"){written=r.body.written;continue}
    if(r.status===401||r.status===413||r.status===429)judge(r);
    const why=r.error||(r.body&&r.body.error)||"error "+r.status;tries++;
    if(tries>=TRIES)throw new Fail("gave up after "+TRIES+" tries: "+why,0,null);
    const s=Math.min(30,Math.pow(2,tries-1));status.textContent="connection lost — retrying in "+s+" s (attempt "+tries+")";status.classList.add("bad");await wait(s*1000)}
  for(let n=1;;n++){try{await api("POST","/api/upload/finish",{"X-Id":openId});openId=null;return}
    catch(e){if(e.status===401||e.status===429||n>=TRIES)throw e;status.textContent="finishing — retrying (attempt "+n+")";await wait(Math.min(30,Math.pow(2,n-1))*1000)}}}
async function pump(){if(sending)return;sending=true;
  while(queue.length&&!locked){const file=queue.shift();const row=el("div","row");const label=el("div","",file.name+" ("+human(file.size)+")");
    const bar=el("div","bar");bar.appendChild(el("div"));const status=el("div","size status");row.append(label,bar,status);$("uploads").appendChild(row);
    try{await send(file,row);bar.firstChild.style.width="100%";label.textContent=file.name+" ✓";setTimeout(()=>row.remove(),4000);list().catch(()=>{});refreshSpace()}
    catch(e){abortOpen();label.textContent=file.name+" — "+e.message;label.classList.add("bad");toast(file.name+": "+e.message)}
    finally{current=null}}
  sending=false}
$("connect").addEventListener("click",()=>connect($("pin").value.trim(),false));
$("pin").addEventListener("keydown",e=>{if(e.key==="Enter")connect($("pin").value.trim(),false)});
$("drop").addEventListener("click",()=>$("picker").click());
$("picker").addEventListener("change",()=>{enqueue(Array.from($("picker").files));$("picker").value=""});
let depth=0;
document.addEventListener("dragenter",e=>{if(locked)return;e.preventDefault();depth++;$("overlay").classList.remove("hidden")});
document.addEventListener("dragleave",e=>{if(locked)return;depth=Math.max(0,depth-1);if(!depth)$("overlay").classList.add("hidden")});
document.addEventListener("dragover",e=>e.preventDefault());
document.addEventListener("drop",e=>{e.preventDefault();depth=0;$("overlay").classList.add("hidden");if(!locked&&e.dataTransfer)enqueue(Array.from(e.dataTransfer.files))});
document.addEventListener("paste",e=>{if(locked||document.activeElement===$("text"))return;const f=Array.from(e.clipboardData?e.clipboardData.files:[]);if(f.length){e.preventDefault();enqueue(f)}});
$("sendtext").addEventListener("click",async()=>{const t=$("text").value;if(!t)return;
  try{await api("POST","/api/text",{"Content-Type":"text/plain; charset=utf-8"},t);$("textmsg").textContent="";const b=$("sendtext");b.textContent="Sent ✓";setTimeout(()=>b.textContent="Send to computer",1500)}
  catch(e){$("textmsg").textContent=e.message}});
$("fetchtext").addEventListener("click",async()=>{try{let r;try{r=await fetch("/api/text",{headers:pinned({}),cache:"no-store"})}catch(e){throw new Fail("connection failed",0,null)}
  if(!r.ok){await reply(r);return}$("text").value=await r.text();$("textmsg").textContent=""}catch(e){$("textmsg").textContent=e.message}});
$("refresh").addEventListener("click",()=>list(true).catch(()=>{}));
let debounce=null;$("search").addEventListener("input",()=>{clearTimeout(debounce);debounce=setTimeout(()=>{cap=PAGE;render()},150)});
$("more").addEventListener("click",()=>{cap+=PAGE;render()});
$("viewer").addEventListener("click",()=>$("viewer").classList.add("hidden"));
if(pin)connect(pin,true);
)js";

// The colours are set as fill attributes rather than in a style attribute, which the policy would
// block because it admits styles by hash only. They are fixed, so they do not follow the dark
// scheme. The displayed size comes from the stylesheet's rule for an svg inside the header;
// without that rule only the view box's proportions are given here.
constexpr std::string_view k_logo =
    R"svg(<svg viewBox="0 0 26 26" aria-hidden="true"><rect x="2" y="5" width="14" height="10" rx="2" fill="#3b82f6"/><rect x="10" y="11" width="14" height="10" rx="2" fill="#3b82f6" opacity=".6"/></svg>)svg";

// Escapes text for use both inside a double-quoted attribute and between tags. The input is read
// once and the result is built separately, so an ampersand written as part of an entity is not
// escaped again: the three characters a&b become seven. A single quote is left as it is, so the
// result must not be placed in a single-quoted attribute.
std::string attribute_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // Bytes above ASCII pass through one by one and unchanged, which keeps UTF-8 sequences
            // whole; the page declares that charset.
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// Joins fixed markup with the style, logo and script constants. The website is the only input, and
// both places that print it go through attribute_text. The result holds no PIN, token or file
// name: the script asks for the PIN and loads the listing afterwards, so the same website gives
// the same page each time.
std::string page_html(std::string_view website) {
    // The charset has to be declared early because the later markup and the script contain UTF-8
    // text such as bullets, ellipses and emoji. The literal stops directly after the opening style
    // tag, with no line break of its own.
    std::string out = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="referrer" content="no-referrer"><title>Tandemdesk</title><style>)html";
    // Nothing may be added between the tags and this constant, not even a space or a line break.
    // The browser hashes everything inside the element and drops the whole block when the result
    // differs from the one in the policy.
    out += k_style;
    out += R"html(</style></head><body><main>
<header>)html";
    out += k_logo;
    // The script finds these elements by id, so renaming one here means renaming it there. The PIN
    // section starts visible and the main area hidden; connect() swaps them once the first listing
    // succeeds, and lock() swaps them back. The inner element of the meter must follow its
    // parent's tag without white space: showSpace() sets the width on firstChild, and a text node
    // there has no style. The resulting exception would be swallowed by refreshSpace(), leaving a
    // bar that never moves. Handlers are attached by the script, since the policy also blocks
    // inline event attributes.
    out += R"html(<h1>Tandemdesk</h1><span class="note">LAN web bridge</span></header>
<section id="pinview" class="card pin"><div>Enter the PIN shown on the computer</div>
<div class="row"><input id="pin" inputmode="numeric" autocomplete="off" maxlength="6" placeholder="••••••"></div>
<div class="buttons"><button id="connect">Connect</button></div><div class="msg" id="pinmsg"></div></section>
<div id="main" class="hidden"><div>
<section class="card"><h2>Send files to the computer</h2>
<div class="drop" id="drop">Drop files anywhere on this page, click to choose,<br>or paste (Ctrl/Cmd+V)</div>
<input type="file" id="picker" multiple class="hidden"><div id="uploads"></div>
<div id="space" class="row hidden"><div class="size" id="spacetext"></div><div class="bar" id="meter"><div></div></div></div></section>
<section class="card"><h2>Text</h2><textarea id="text" placeholder="Type or paste text…"></textarea>
<div class="buttons"><button id="sendtext">Send to computer</button><button class="quiet" id="fetchtext">Fetch copied text</button></div>
<div class="msg" id="textmsg"></div></section></div>
<section class="card"><h2>Files on the computer <span class="note" id="count"></span> <button class="quiet" id="refresh">Refresh</button></h2>
<input class="search" id="search" placeholder="Search files…"><div class="list" id="list"></div>
<div class="note hidden" id="empty">The Tandemdesk folder is empty.</div><div class="note hidden" id="nomatch">No files match.</div>
<button class="quiet hidden" id="more"></button></section></div>
<footer>Tandemdesk)html";
    if (!website.empty()) {
        // The link text is the address without its scheme: after "https:" the slashes are found at
        // index 6, so the text starts at 8. The case without slashes needs its own branch, because
        // npos + 2 wraps round to 1 and would cut off the first character.
        const auto shown = website.substr(website.find("//") == std::string_view::npos ? 0 : website.find("//") + 2);
        // The separating dot is added together with the link, so an empty website leaves the
        // footer with the name alone. The href keeps the full address while the visible text is
        // the shortened one.
        out += " · <a href=\"" + attribute_text(website) + "\" rel=\"noreferrer\">" + attribute_text(shown) + "</a>";
    }
    // The viewer and the overlay lie outside the main area, so hiding that area does not hide
    // them; each has its own hidden class. The overlay ignores pointer events through its style,
    // otherwise its appearance under a dragged file would itself cause enter and leave events. The
    // script counts those events in depth, because moving between child elements fires them too,
    // and hides the overlay when the count is back at 0.
    out += R"html(</footer></main>
<div id="viewer" class="hidden"></div><div id="overlay" class="hidden">Drop to send to the computer</div><div id="toasts"></div>
<script>)html";
    // The script has to come after all the markup it uses: it runs as soon as it is parsed and
    // attaches its listeners at once, without waiting for a load event, so an element placed below
    // it would be looked up as null. Its last statement reconnects silently with a PIN kept in the
    // tab's session storage, which is how a reload avoids asking again. As with the style, no byte
    // may be added around it inside the element.
    out += k_script;
    out += "</script></body></html>\n";
    return out;
}

namespace {

// Makes one policy source expression, single quotes included, from the exact bytes of an inline
// block. The policy syntax requires those quotes; without them the browser would not read the
// value as a hash.
std::string sha256_source(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    // Base64 writes 4 characters for each started group of 3 bytes: a 32-byte digest makes (32 +
    // 2) / 3 = 11 groups, so 44 characters, and one more byte holds the terminating null that
    // EVP_EncodeBlock writes.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
    EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
    // The string is built from the pointer alone and so relies on that terminating null for its
    // length.
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data())) + "'";
}

}  // namespace

// Starts from a policy that denies everything and opens only what the page uses. Images from the
// bridge cover thumbnails and the viewer, and connections cover the script's fetch and upload
// requests. A new kind of resource, such as a font, audio or a data: image, stays blocked until a
// directive here admits it.
const std::string& page_csp() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; the language makes this initialisation happen once even when several threads
    // arrive together. The hashes are computed from the constants rather than written out, so they
    // follow each edit of the style or script. The base, form and frame directives are spelled out
    // because they do not fall back to default-src.
    static const std::string csp = "default-src 'none'; script-src " + sha256_source(k_script) + "; style-src " +
                                   sha256_source(k_style) +
                                   "; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                   "frame-ancestors 'none'";
    return csp;
}

// Both views point at constants and stay valid for the whole run. They include the line breaks
// next to the raw string delimiters, and trimming those would give a different hash.
std::string_view page_script() { return k_script; }
std::string_view page_style() { return k_style; }

}  // namespace tandemdesk::net::bridge
