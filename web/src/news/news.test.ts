import { describe, expect, it } from "vitest";
import { checkFeed, homePosts, type NewsItem } from "./news";

const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const post = (n: number, extra: Partial<Record<keyof NewsItem, unknown>> = {}) => ({
  id: id(n),
  title: `Пост ${n}`,
  body: "Текст",
  publishedAt: "2026-05-01T10:00:00Z",
  hasPhoto: false,
  releaseVersion: null,
  ...extra,
});

describe("news feed check", () => {
  it.each([
    ["an empty feed", [], true],
    ["50 items", Array.from({ length: 50 }, (_, n) => post(n)), true],
    ["51 items", Array.from({ length: 51 }, (_, n) => post(n)), false],
    ["a duplicate id", [post(1), post(2), { ...post(3), id: id(1) }], false],
    ["a duplicate id in another case", [post(10), { ...post(11), id: id(10).toUpperCase() }], false],
    ["a title of 120 characters", [post(1, { title: "т".repeat(120) })], true],
    ["a title of 121 characters", [post(1, { title: "т".repeat(121) })], false],
    ["a title of 120 emoji", [post(1, { title: "🚂".repeat(120) })], true],
    ["a body of 4000 characters", [post(1, { body: "x".repeat(4000) })], true],
    ["a body of 4001 characters", [post(1, { body: "x".repeat(4001) })], false],
    ["release 1.2.3", [post(1, { releaseVersion: "1.2.3" })], true],
    ["release 1.2.3.4", [post(1, { releaseVersion: "1.2.3.4" })], true],
    ["release 12345.0.1-rc.1-b", [post(1, { releaseVersion: "12345.0.1-rc.1-b" })], true],
    ["release 1.2", [post(1, { releaseVersion: "1.2" })], false],
    ["release 1.2.3.4.5", [post(1, { releaseVersion: "1.2.3.4.5" })], false],
    ["release 123456.0.0", [post(1, { releaseVersion: "123456.0.0" })], false],
    ["release with an empty suffix", [post(1, { releaseVersion: "1.2.3-" })], false],
    ["release with a 33-character suffix", [post(1, { releaseVersion: "1.2.3-" + "a".repeat(33) })], false],
    ["release as a number", [post(1, { releaseVersion: 1 })], false],
    ["an id that is no UUID", [post(1, { id: "post-1" })], false],
    ["an unparsable date", [post(1, { publishedAt: "gestern" })], false],
    ["hasPhoto as a string", [post(1, { hasPhoto: "true" })], false],
    ["a missing body", [{ ...post(1), body: undefined }], false],
    ["one bad item among good ones", [post(1), post(2, { title: 7 }), post(3)], false],
    ["an object instead of an array", { items: [] }, false],
    ["null", null, false],
  ])("%s", (_name, feed, accepted) => {
    if (accepted) expect(checkFeed(feed)).toHaveLength((feed as unknown[]).length);
    else expect(() => checkFeed(feed)).toThrow();
  });
});

describe("home block", () => {
  const items = (versions: (string | null)[]) => checkFeed(versions.map((v, n) => post(n, { releaseVersion: v })));
  const ids = (list: NewsItem[]) => list.map((i) => Number(i.id.slice(-2)));

  it.each([
    ["no release post: the first three", [null, null, null, null], [0, 1, 2]],
    ["a release post first", ["1.0.0", null, null, null], [0, 1, 2]],
    ["a release post later leads", [null, null, "1.0.0", null], [2, 0, 1]],
    ["only the first release post", [null, "1.0.1", "1.0.0", null], [1, 0, 2]],
    ["fewer than three", [null, "1.0.0"], [1, 0]],
    ["empty", [], []],
  ] as const)("%s", (_name, versions, expected) => {
    expect(ids(homePosts(items([...versions])))).toEqual(expected);
  });
});
