import { afterEach, describe, expect, it, vi } from "vitest";
import { mount, type VueWrapper } from "@vue/test-utils";
import { nextTick } from "vue";
import LanguageMenu from "../src/components/LanguageMenu.vue";
import AboutPage from "../src/views/AboutPage.vue";
import { noticesLoaderKey } from "../src/about/notices";
import { supportEmail } from "../src/about/documents";
import { t } from "../src/app/texts";
import { settle } from "./fake-host";

// The language menu's rules that the browser journey does not reach
// (disabled states), and the About page's timing rules: one clipboard write
// at a time, the toast timer, late answers after the page went.

let wrapper: VueWrapper | undefined;
afterEach(() => {
  wrapper?.unmount();
  wrapper = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the language menu", () => {
  const menu = (disabled = false) => {
    wrapper = mount(LanguageMenu, { props: { locale: "ja", label: "Language", disabled }, attachTo: document.body });
    return wrapper;
  };

  it("sends change for every pick, the current language too, and open on every opening", async () => {
    const view = menu();
    await view.get("#language-trigger").trigger("click");
    await nextTick();
    expect(document.activeElement?.getAttribute("data-code")).toBe("ja");
    await view.get('[data-code="ja"]').trigger("click");
    expect(view.emitted("change")).toEqual([["ja"]]);
    expect(view.find("#language-options").exists()).toBe(false);
    expect(document.activeElement?.id).toBe("language-trigger");
    await view.get("#language-trigger").trigger("keydown", { key: "ArrowUp" });
    expect(view.emitted("open")).toHaveLength(2);
  });

  it("while disabled does nothing, and an open menu closes when it becomes disabled", async () => {
    const view = menu();
    await view.get("#language-trigger").trigger("click");
    expect(view.find("#language-options").exists()).toBe(true);
    await view.setProps({ disabled: true });
    expect(view.find("#language-options").exists()).toBe(false);
    await view.get("#language-trigger").trigger("keydown", { key: "ArrowDown" });
    await view.get("#language-trigger").trigger("click");
    expect(view.find("#language-options").exists()).toBe(false);
    expect(view.emitted("open")).toHaveLength(1);
  });

  it("closes on a press outside and when the focus leaves it", async () => {
    const outside = document.createElement("button");
    document.body.append(outside);
    const view = menu();
    await view.get("#language-trigger").trigger("click");
    document.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    await nextTick();
    expect(view.find("#language-options").exists()).toBe(false);
    await view.get("#language-trigger").trigger("click");
    await view.get(".language-option").trigger("focusout", { relatedTarget: outside });
    expect(view.find("#language-options").exists()).toBe(false);
    outside.remove();
  });
});

describe("the About page", () => {
  const about = (load: () => Promise<string> = async () => "notices") => {
    wrapper = mount(AboutPage, {
      props: { locale: "en", t },
      global: { provide: { [noticesLoaderKey as symbol]: load } },
      attachTo: document.body,
    });
    return wrapper;
  };

  it("asks for the notices only when they are opened, and once while a load is under way", async () => {
    let finish: (text: string) => void = () => undefined;
    const load = vi.fn(() => new Promise<string>((resolve) => (finish = resolve)));
    const view = about(load);
    await settle();
    expect(load).not.toHaveBeenCalled();
    await view.findAll(".about-link")[2]!.trigger("click");
    expect(load).toHaveBeenCalledTimes(1);
    expect(view.text()).toContain("Reading…");
    finish("MIT License");
    await settle();
    expect(view.get(".about-notices").text()).toBe("MIT License");
  });

  it("one clipboard write at a time; a copy a second after another restarts the 2,500 ms toast", async () => {
    vi.useFakeTimers();
    let finish: () => void = () => undefined;
    const writeText = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const view = about();
    const toast = () => document.querySelector(".about-toast") !== null;
    await view.get(".about-email").trigger("click");
    await view.get(".about-email").trigger("click");
    expect(writeText).toHaveBeenCalledTimes(1);
    expect(writeText).toHaveBeenCalledWith(supportEmail);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(toast()).toBe(true);
    await vi.advanceTimersByTimeAsync(1_000);
    await view.get(".about-email").trigger("click");
    finish();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(toast()).toBe(true);
    await vi.advanceTimersByTimeAsync(600);
    expect(toast()).toBe(false);
  });

  it("a refused write shows the failure; an answer after the page went changes nothing", async () => {
    let answer = { resolve: () => undefined as void, reject: (_: unknown) => undefined as void };
    const writeText = () => new Promise<void>((resolve, reject) => (answer = { resolve, reject }));
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const view = about();
    await view.get(".about-email").trigger("click");
    answer.reject(new Error("denied"));
    await settle();
    expect(view.get('[role="alert"]').text()).toBe("Could not copy. Please select and copy the email address.");
    await view.get(".about-email").trigger("click");
    view.unmount();
    wrapper = undefined;
    answer.resolve();
    await settle();
    expect(document.querySelector(".about-toast")).toBeNull();
  });
});
