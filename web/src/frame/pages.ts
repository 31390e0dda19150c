// The four pages of the main navigation, in order.
export type PageId = "home" | "news" | "profile" | "about";

export const PAGES: { id: PageId; title: string; label?: string }[] = [
  { id: "home", title: "Главная", label: "Главная страница" },
  { id: "news", title: "Новости" },
  { id: "profile", title: "Профиль" },
  { id: "about", title: "О сервере" },
];

export function pageTitle(id: PageId): string {
  return PAGES.find((p) => p.id === id)!.title;
}
