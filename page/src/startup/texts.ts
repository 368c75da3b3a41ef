// The start-up card's own texts. They are shown before the interface and
// its catalogs have loaded, so they live beside the start-up script. The
// timeout names the system's web view, which renders the page here.

import type { Locale } from "../i18n/locale";

export interface StartupTexts {
  loading: string;
  /** The detail at the start, when nothing has been read or changed yet. */
  detail: string;
  /**
   * The detail of a page loaded again in a window where a page ran before
   * it: what that page did (a scan, a write that may still run) makes the
   * start's detail untrue.
   */
  reloadDetail: string;
  retry: string;
  hint: string;
  failed: string;
  timeout: string;
  retryHint: string;
}

export const startupTexts: Readonly<Record<Locale, StartupTexts>> = {
  en: {
    loading: "Starting…",
    detail: "Loading the interface. Your music files have not been read or changed.",
    reloadDetail: "Loading the interface again. Any file operation in progress continues meanwhile.",
    retry: "Reload",
    hint: "First launch may take a moment. If loading stalls, try reloading.",
    failed: "The interface could not load",
    timeout: "Loading has taken more than 12 seconds. Interface files or the system’s web view may be temporarily unavailable.",
    retryHint: "Select Reload to try again.",
  },
  "zh-CN": {
    loading: "正在启动…",
    detail: "正在加载界面。你的音乐文件尚未被读取或修改。",
    reloadDetail: "正在重新加载界面。正在进行的文件操作会继续进行。",
    retry: "重新加载",
    hint: "首次启动可能需要一点时间。如果一直未完成，可以重新加载。",
    failed: "界面暂时未能加载",
    timeout: "加载已超过 12 秒，界面资源或系统的网页视图组件可能暂时不可用。",
    retryHint: "点击“重新加载”重试。",
  },
  "zh-TW": {
    loading: "正在啟動…",
    detail: "正在載入介面。尚未讀取或修改你的音樂檔案。",
    reloadDetail: "正在重新載入介面。進行中的檔案操作會繼續進行。",
    retry: "重新載入",
    hint: "首次啟動可能需要一點時間。若一直未完成，可以重新載入。",
    failed: "暫時無法載入介面",
    timeout: "載入已超過 12 秒，介面資源或系統的網頁檢視元件可能暫時無法使用。",
    retryHint: "按「重新載入」再試一次。",
  },
  ja: {
    loading: "起動中…",
    detail: "画面を読み込んでいます。音楽ファイルはまだ読み取りも変更もしていません。",
    reloadDetail: "画面を再読み込みしています。実行中のファイル操作はそのまま続きます。",
    retry: "再読み込み",
    hint: "初回起動には少し時間がかかることがあります。進まない場合は再読み込みしてください。",
    failed: "画面を読み込めませんでした",
    timeout: "読み込みに12秒以上かかっています。画面のファイルまたはシステムの Web ビューを一時的に利用できない可能性があります。",
    retryHint: "「再読み込み」を選んでもう一度お試しください。",
  },
  vi: {
    loading: "Đang khởi động…",
    detail: "Đang tải giao diện. Các tệp nhạc của bạn chưa được đọc hoặc thay đổi.",
    reloadDetail: "Đang tải lại giao diện. Thao tác tệp đang chạy (nếu có) vẫn tiếp tục.",
    retry: "Tải lại",
    hint: "Lần khởi động đầu tiên có thể mất một chút thời gian. Nếu tải mãi chưa xong, hãy thử tải lại.",
    failed: "Không thể tải giao diện",
    timeout: "Quá trình tải đã kéo dài hơn 12 giây. Tệp giao diện hoặc thành phần hiển thị web của hệ thống có thể tạm thời không khả dụng.",
    retryHint: "Chọn Tải lại để thử lại.",
  },
  th: {
    loading: "กำลังเริ่มต้น…",
    detail: "กำลังโหลดหน้าจอ ยังไม่ได้อ่านหรือเปลี่ยนแปลงไฟล์เพลงของคุณ",
    reloadDetail: "กำลังโหลดหน้าจออีกครั้ง การทำงานกับไฟล์ที่กำลังดำเนินอยู่จะยังคงทำต่อ",
    retry: "โหลดใหม่",
    hint: "การเปิดครั้งแรกอาจใช้เวลาสักครู่ หากค้างให้ลองโหลดใหม่",
    failed: "โหลดหน้าจอไม่สำเร็จ",
    timeout: "โหลดนานเกิน 12 วินาที ไฟล์หน้าจอหรือเว็บวิวของระบบอาจไม่พร้อมใช้งานชั่วคราว",
    retryHint: "เลือกโหลดใหม่เพื่อลองอีกครั้ง",
  },
  es: {
    loading: "Iniciando…",
    detail: "Cargando la interfaz. Tus archivos de música aún no se han leído ni modificado.",
    reloadDetail: "Volviendo a cargar la interfaz. Cualquier operación de archivos en curso continúa mientras tanto.",
    retry: "Volver a cargar",
    hint: "El primer inicio puede tardar un poco. Si la carga se detiene, vuelve a cargar.",
    failed: "No se pudo cargar la interfaz",
    timeout: "La carga ha tardado más de 12 segundos. Los archivos de la interfaz o la vista web del sistema pueden no estar disponibles temporalmente.",
    retryHint: "Selecciona Volver a cargar para intentarlo de nuevo.",
  },
  fr: {
    loading: "Démarrage…",
    detail: "Chargement de l’interface. Vos fichiers musicaux n’ont pas encore été lus ni modifiés.",
    reloadDetail: "Rechargement de l’interface. Toute opération sur les fichiers en cours se poursuit pendant ce temps.",
    retry: "Recharger",
    hint: "Le premier démarrage peut prendre un moment. Si le chargement se bloque, essayez de recharger.",
    failed: "Impossible de charger l’interface",
    timeout: "Le chargement dure depuis plus de 12 secondes. Les fichiers de l’interface ou la vue web du système sont peut-être temporairement indisponibles.",
    retryHint: "Sélectionnez Recharger pour réessayer.",
  },
};
