import { describe, expect, it } from "vitest";
import { atMostChars, firstChars } from "./text";

// Counted as the page counted them before: Array.from splits a text into code points, a
// lone surrogate being one of its own.
const byArray = (text: string, count: number) => Array.from(text).slice(0, count).join("");

const TEXTS: [string, string][] = [
  ["empty", ""],
  ["latin", "hello world"],
  ["Cyrillic", "Привет, мир"],
  ["emoji", "😀😀😀a😀"],
  ["a lone high surrogate in the middle", "ab\ud83dcd"],
  ["a lone high surrogate at the end", "abc\ud83d"],
  ["a lone low surrogate", "a\ude00b"],
  ["two high surrogates, then a low one", "\ud83d\ud83d\ude00x"],
];

describe("texts counted in characters", () => {
  it.each(TEXTS)("the first characters of %s match a count over the whole text", (_name, text) => {
    for (let count = 0; count <= Array.from(text).length + 1; count++) expect(firstChars(text, count)).toBe(byArray(text, count));
  });

  it.each(TEXTS)("the length check of %s matches a count over the whole text", (_name, text) => {
    const length = Array.from(text).length;
    for (let max = 0; max <= length + 1; max++) expect(atMostChars(text, max)).toBe(length <= max);
  });

  it.each<[string, string, number, boolean]>([
    ["4,000 letters", "a".repeat(4000), 4000, true],
    ["4,001 letters", "a".repeat(4001), 4000, false],
    ["4,000 emoji (8,000 units)", "😀".repeat(4000), 4000, true],
    ["4,001 emoji", "😀".repeat(4001), 4000, false],
    ["3,999 emoji and 2 letters", "😀".repeat(3999) + "ab", 4000, false],
  ])("%s against a limit of %i", (_name, text, max, expected) => {
    expect(atMostChars(text, max)).toBe(expected);
  });
});
