// Exits 0 when node_modules holds exactly what package-lock.json names (npm's record of
// the installed tree, node_modules/.package-lock.json, agrees with it), 1 otherwise.
// Optional packages for other platforms are in the lock but never installed.
import { readFileSync } from "node:fs";

function packages(file) {
  try {
    return JSON.parse(readFileSync(new URL(file, import.meta.url), "utf8")).packages ?? {};
  } catch {
    return null;
  }
}

const wanted = packages("../package-lock.json");
const installed = packages("../node_modules/.package-lock.json");
if (!wanted || !installed) process.exit(1);
delete wanted[""];
for (const [path, entry] of Object.entries(wanted)) {
  const have = installed[path];
  if (have ? have.version !== entry.version : !entry.optional) process.exit(1);
}
for (const path of Object.keys(installed)) if (!(path in wanted)) process.exit(1);
process.exit(0);
