import { afterEach, describe, expect, it, vi } from "vitest";
import { mount, type VueWrapper } from "@vue/test-utils";
import { nextTick } from "vue";
import LanguageMenu from "../src/components/LanguageMenu.vue";
import AboutPage from "../src/views/AboutPage.vue";
import { noticesLoaderKey, type NoticesLoader, type OpenSourceNotices } from "../src/about/notices";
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
  const list: OpenSourceNotices = {
    intro: "Components:",
    groups: [
      {
        title: "npm packages",
        note: null,
        components: [
          { name: "vue", version: "3.5.0", summary: "MIT", files: [{ name: "LICENSE", text: 0 }] },
          { name: "zlib", version: "1.3", summary: "libz.so.1", files: [{ name: "copyright", text: 1 }] },
        ],
      },
    ],
  };
  const defaultLoader: NoticesLoader = { list: async () => list, texts: async () => ["MIT License", "zlib licence"] };
  const about = (loader: NoticesLoader = defaultLoader) => {
    wrapper = mount(AboutPage, {
      props: { locale: "en", t },
      global: { provide: { [noticesLoaderKey as symbol]: loader } },
      attachTo: document.body,
    });
    return wrapper;
  };

  // A load that ends when the test says, and how often it began.
  function held<T>() {
    const pending: { resolve: (value: T) => void; reject: (error: Error) => void }[] = [];
    const load = vi.fn(() => new Promise<T>((resolve, reject) => pending.push({ resolve, reject })));
    return { load, end: (value: T) => pending.shift()?.resolve(value), fail: () => pending.shift()?.reject(new Error("gone")) };
  }

  it("asks for the list only when the notices are opened, and once while a load is under way", async () => {
    const listed = held<OpenSourceNotices>();
    const texts = vi.fn(defaultLoader.texts);
    const view = about({ list: listed.load, texts });
    await settle();
    expect(listed.load).not.toHaveBeenCalled();
    await view.findAll(".about-link")[2]!.trigger("click");
    expect(listed.load).toHaveBeenCalledTimes(1);
    expect(view.text()).toContain("Reading…");
    listed.end(list);
    await settle();
    expect(view.findAll(".notice-toggle").map((button) => [button.text(), button.attributes("aria-expanded")])).toEqual([
      ["vue 3.5.0 MIT", "false"],
      ["zlib 1.3 libz.so.1", "false"],
    ]);
    expect(view.find(".notice-text").exists()).toBe(false);
    expect(texts).not.toHaveBeenCalled();
  });

  it("loads the texts when a component is first shown, once for all, and lays out only the shown ones", async () => {
    const loaded = held<readonly string[]>();
    const view = about({ list: defaultLoader.list, texts: loaded.load });
    await view.findAll(".about-link")[2]!.trigger("click");
    await settle();
    const [vue, zlib] = view.findAll(".notice-toggle");
    await vue!.trigger("click");
    await zlib!.trigger("click");
    expect(loaded.load).toHaveBeenCalledTimes(1);
    expect(vue!.attributes()).toMatchObject({ "aria-expanded": "true", "aria-controls": "about-notice-0-0" });
    expect(view.get("#about-notice-0-0 [role=status]").text()).toBe("Reading…");
    loaded.end(["MIT License", "zlib licence"]);
    await settle();
    expect(view.findAll(".notice-text").map((text) => text.text())).toEqual(["MIT License", "zlib licence"]);
    expect(view.get("#about-notice-0-0 .notice-text").attributes("tabindex")).toBe("0");
    await zlib!.trigger("click");
    expect(zlib!.attributes("aria-expanded")).toBe("false");
    expect(zlib!.attributes("aria-controls")).toBeUndefined();
    expect(view.findAll(".notice-text").map((text) => text.text())).toEqual(["MIT License"]);
    await zlib!.trigger("click");
    expect(loaded.load).toHaveBeenCalledTimes(1);
  });

  it("a failed load of the texts offers a retry in the shown component", async () => {
    const loaded = held<readonly string[]>();
    const view = about({ list: defaultLoader.list, texts: loaded.load });
    await view.findAll(".about-link")[2]!.trigger("click");
    await settle();
    await view.get(".notice-toggle").trigger("click");
    loaded.fail();
    await settle();
    expect(view.get("#about-notice-0-0 [role=alert]").text()).toBe("Could not load the open-source notices. Please try again.Retry");
    await view.get("#about-notice-0-0 .text-button").trigger("click");
    expect(loaded.load).toHaveBeenCalledTimes(2);
    loaded.end(["MIT License", "zlib licence"]);
    await settle();
    expect(view.get(".notice-text").text()).toBe("MIT License");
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
