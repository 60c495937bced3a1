/*
 * Translates the launcher's English messages and converts language and country codes to numeric
 * ids and back. SetLocale cuts a locale name to two lower-case letters, picks a column of the
 * message table and fills a hash map from English text to translation; Localize hashes its
 * argument the same way and returns the translation, or the argument itself when there is none.
 * Both share one process-wide state, and the first Localize chooses the system language if no
 * locale is set. The code lookups are separate: they run a binary search over sorted tables and
 * use none of that state.
 */
#include "launcher/config/LocalizedMessages.h"

#include "foundation/Log.h"
#include "foundation/StringHash.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

namespace
{

#ifndef KESTRIX_SUPPORT_URL
// A build may define its own value, but it has to be a string literal, because KX_LINK joins it to
// the neighbouring literals at compile time.
#define KESTRIX_SUPPORT_URL "https://support.quillon.invalid/"
#endif
// Builds one HTML anchor that holds the address twice, as the target and as the visible text. The
// attribute quotes are written as entities, so the resulting message contains no raw double quote.
// It expands to plain string literals, which is why it can sit in the middle of a table entry.
#define KX_LINK                                                                                              \
    "<a href=&quot;" KESTRIX_SUPPORT_URL "&quot; target=&quot;_blank&quot;>" KESTRIX_SUPPORT_URL "</a>"

// Columns: en de es fr it ja pt ru zh tr.
const char* const kMessages[Localization::kMessageCount + 1][Localization::kLanguageCount] = {
    {"Warning", "Warnung", "Advertencia", "Avertissement", "Avviso", "警告", "Aviso", "Предупреждение",
     "警告", "Uyarı"},
    {"Error", "Fehler", "Error", "Erreur", "Errore", "エラー", "Erro", "Ошибка", "错误", "Hata"},
    {"\r\n**** Starting at %s with plug-in %s ****\r\n", "\r\n**** Start um %s mit Plug-in %s ****\r\n",
     "\r\n**** Iniciando a las %s con el complemento %s ****\r\n",
     "\r\n**** Démarrage à %s avec le plug-in %s ****\r\n",
     "\r\n**** Avvio alle %s con il plug-in %s ****\r\n", "\r\n**** %s にプラグイン %s で開始 ****\r\n",
     "\r\n**** Iniciando às %s com o plug-in %s ****\r\n",
     "\r\n**** Запуск в %s с подключаемым модулем %s ****\r\n", "\r\n**** 于 %s 使用插件 %s 启动 ****\r\n",
     "\r\n**** %s itibarıyla %s eklentisiyle başlatılıyor ****\r\n"},
    {"Upgraded %s from %d to %d", "%s von %d auf %d aktualisiert", "%s actualizado de %d a %d",
     "%s mis à niveau de %d à %d", "%s aggiornato da %d a %d", "%s を %d から %d にアップグレードしました",
     "%s atualizado de %d para %d", "%s обновлено с %d до %d", "已将 %s 从 %d 升级到 %d",
     "%s, %d sürümünden %d sürümüne yükseltildi"},
    {"Finished downloading %s bytes in %s.%03d seconds (%s bytes per second)",
     "Download von %s Bytes in %s.%03d Sekunden abgeschlossen (%s Bytes pro Sekunde)",
     "Descarga de %s bytes completada en %s.%03d segundos (%s bytes por segundo)",
     "Téléchargement de %s octets terminé en %s.%03d secondes (%s octets par seconde)",
     "Download di %s byte completato in %s.%03d secondi (%s byte al secondo)",
     "%s バイトのダウンロードが %s.%03d 秒で完了しました（毎秒 %s バイト）",
     "Download de %s bytes concluído em %s.%03d segundos (%s bytes por segundo)",
     "Загрузка %s байт завершена за %s.%03d с (%s байт в секунду)",
     "已下载 %s 字节，用时 %s.%03d 秒（每秒 %s 字节）",
     "%s bayt %s.%03d saniyede indirildi (saniyede %s bayt)"},
    {"Saved %s bytes with delta patches", "%s Bytes durch Delta-Patches eingespart",
     "%s bytes ahorrados con parches delta", "%s octets économisés grâce aux correctifs delta",
     "%s byte risparmiati con le patch delta", "差分パッチで %s バイトを節約しました",
     "%s bytes economizados com patches delta", "Сэкономлено %s байт благодаря разностным исправлениям",
     "通过增量补丁节省了 %s 字节", "Delta yamalarla %s bayt tasarruf edildi"},
    {"Uninstall complete", "Deinstallation abgeschlossen", "Desinstalación completada",
     "Désinstallation terminée", "Disinstallazione completata", "アンインストールが完了しました",
     "Desinstalação concluída", "Удаление завершено", "卸载完成", "Kaldırma tamamlandı"},
    {"Asset preload complete", "Vorabladen der Inhalte abgeschlossen", "Precarga de recursos completada",
     "Préchargement des ressources terminé", "Precaricamento delle risorse completato",
     "アセットのプリロードが完了しました", "Pré-carregamento de recursos concluído",
     "Предварительная загрузка ресурсов завершена", "资源预加载完成", "Varlık ön yüklemesi tamamlandı"},
    {"Removing %s", "%s wird entfernt", "Eliminando %s", "Suppression de %s", "Rimozione di %s",
     "%s を削除中", "Removendo %s", "Удаление %s", "正在删除 %s", "%s kaldırılıyor"},
    {"Checking all game files...", "Alle Spieldateien werden geprüft...",
     "Comprobando todos los archivos del juego...", "Vérification de tous les fichiers du jeu...",
     "Verifica di tutti i file di gioco...", "すべてのゲームファイルを確認中...",
     "Verificando todos os arquivos do jogo...", "Проверка всех файлов игры...", "正在检查所有游戏文件...",
     "Tüm oyun dosyaları denetleniyor..."},
    {"Checking game installation...", "Spielinstallation wird geprüft...",
     "Comprobando la instalación del juego...", "Vérification de l'installation du jeu...",
     "Verifica dell'installazione del gioco...", "ゲームのインストールを確認中...",
     "Verificando a instalação do jogo...", "Проверка установки игры...", "正在检查游戏安装...",
     "Oyun kurulumu denetleniyor..."},
    {"Found %s file(s) to update.", "%s Datei(en) zum Aktualisieren gefunden.",
     "Se encontraron %s archivo(s) para actualizar.", "%s fichier(s) à mettre à jour trouvé(s).",
     "Trovati %s file da aggiornare.", "更新するファイルが %s 個見つかりました。",
     "Encontrado(s) %s arquivo(s) para atualizar.", "Найдено файлов для обновления: %s.",
     "找到 %s 个需要更新的文件。", "Güncellenecek %s dosya bulundu."},
    {"All files are up to date", "Alle Dateien sind aktuell", "Todos los archivos están actualizados",
     "Tous les fichiers sont à jour", "Tutti i file sono aggiornati", "すべてのファイルは最新です",
     "Todos os arquivos estão atualizados", "Все файлы обновлены", "所有文件均为最新", "Tüm dosyalar güncel"},
    {"This game does not run on this operating system", "Dieses Spiel läuft nicht auf diesem Betriebssystem",
     "Este juego no funciona en este sistema operativo",
     "Ce jeu ne fonctionne pas sur ce système d'exploitation",
     "Questo gioco non funziona su questo sistema operativo",
     "このゲームはこのオペレーティングシステムでは動作しません",
     "Este jogo não funciona neste sistema operacional", "Эта игра не работает в данной операционной системе",
     "此游戏无法在此操作系统上运行", "Bu oyun bu işletim sisteminde çalışmaz"},
    {"not found", "nicht gefunden", "no encontrado", "introuvable", "non trovato", "見つかりません",
     "não encontrado", "не найдено", "未找到", "bulunamadı"},
    {"Patching %s", "%s wird gepatcht", "Aplicando parche a %s", "Correction de %s",
     "Applicazione della patch a %s", "%s にパッチを適用中", "Aplicando patch em %s", "Исправление %s",
     "正在修补 %s", "%s yamalanıyor"},
    {"Replacing %s", "%s wird ersetzt", "Reemplazando %s", "Remplacement de %s", "Sostituzione di %s",
     "%s を置換中", "Substituindo %s", "Замена %s", "正在替换 %s", "%s değiştiriliyor"},
    {"Creating %s", "%s wird erstellt", "Creando %s", "Création de %s", "Creazione di %s", "%s を作成中",
     "Criando %s", "Создание %s", "正在创建 %s", "%s oluşturuluyor"},
    {"Running %s", "%s wird ausgeführt", "Ejecutando %s", "Exécution de %s", "Esecuzione di %s",
     "%s を実行中", "Executando %s", "Запуск %s", "正在运行 %s", "%s çalıştırılıyor"},
    {"There was a problem getting the list of files for download.  An update may be in progress.  Please try "
     "again in 20-30 minutes.",
     "Beim Abrufen der Liste der herunterzuladenden Dateien ist ein Problem aufgetreten.  Möglicherweise "
     "wird "
     "gerade ein Update durchgeführt.  Bitte versuche es in 20-30 Minuten erneut.",
     "Se produjo un problema al obtener la lista de archivos para descargar.  Puede que haya una "
     "actualización en "
     "curso.  Vuelve a intentarlo dentro de 20-30 minutos.",
     "Un problème est survenu lors de la récupération de la liste des fichiers à télécharger.  Une mise à "
     "jour "
     "est peut-être en cours.  Veuillez réessayer dans 20 à 30 minutes.",
     "Si è verificato un problema durante il recupero dell'elenco dei file da scaricare.  Potrebbe essere in "
     "corso un aggiornamento.  Riprova tra 20-30 minuti.",
     "ダウンロードするファイルの一覧を取得中に問題が発生しました。アップデート中の可能性があります。20～30分"
     "後にもう一度お試しください。",
     "Ocorreu um problema ao obter a lista de arquivos para download.  Uma atualização pode estar em "
     "andamento.  "
     "Tente novamente em 20-30 minutos.",
     "Не удалось получить список файлов для загрузки.  Возможно, идет обновление.  Повторите попытку через "
     "20-30 "
     "минут.",
     "获取下载文件列表时出现问题。可能正在进行更新。请在 20-30 分钟后重试。",
     "İndirilecek dosyaların listesi alınırken bir sorun oluştu.  Bir güncelleme sürüyor olabilir.  Lütfen "
     "20-30 "
     "dakika sonra yeniden deneyin."},
    {"The downloaded file is incomplete or was corrupted.  An update may be in progress.  Please try again "
     "in "
     "20-30 minutes.",
     "Die heruntergeladene Datei ist unvollständig oder beschädigt.  Möglicherweise wird gerade ein Update "
     "durchgeführt.  Bitte versuche es in 20-30 Minuten erneut.",
     "El archivo descargado está incompleto o dañado.  Puede que haya una actualización en curso.  Vuelve a "
     "intentarlo dentro de 20-30 minutos.",
     "Le fichier téléchargé est incomplet ou endommagé.  Une mise à jour est peut-être en cours.  Veuillez "
     "réessayer dans 20 à 30 minutes.",
     "Il file scaricato è incompleto o danneggiato.  Potrebbe essere in corso un aggiornamento.  Riprova tra "
     "20-30 minuti.",
     "ダウンロードしたファイルが不完全か、破損しています。アップデート中の可能性があります。20～30分後にもう"
     "一度お試しください。",
     "O arquivo baixado está incompleto ou corrompido.  Uma atualização pode estar em andamento.  Tente "
     "novamente "
     "em 20-30 minutos.",
     "Загруженный файл неполон или поврежден.  Возможно, идет обновление.  Повторите попытку через 20-30 "
     "минут.",
     "下载的文件不完整或已损坏。可能正在进行更新。请在 20-30 分钟后重试。",
     "İndirilen dosya eksik ya da bozuk.  Bir güncelleme sürüyor olabilir.  Lütfen 20-30 dakika sonra "
     "yeniden "
     "deneyin."},
    {"Unable to launch %s", "%s kann nicht gestartet werden", "No se puede iniciar %s",
     "Impossible de lancer %s", "Impossibile avviare %s", "%s を起動できません",
     "Não foi possível iniciar %s", "Не удалось запустить %s", "无法启动 %s", "%s başlatılamıyor"},
    {"Unable to download %s", "%s kann nicht heruntergeladen werden", "No se puede descargar %s",
     "Impossible de télécharger %s", "Impossibile scaricare %s", "%s をダウンロードできません",
     "Não foi possível baixar %s", "Не удалось загрузить %s", "无法下载 %s", "%s indirilemiyor"},
    {"You do not have the necessary permissions to install in the current location.",
     "Du hast nicht die nötigen Berechtigungen, um am aktuellen Ort zu installieren.",
     "No tienes los permisos necesarios para instalar en la ubicación actual.",
     "Vous n'avez pas les autorisations nécessaires pour installer à l'emplacement actuel.",
     "Non disponi delle autorizzazioni necessarie per installare nella posizione corrente.",
     "現在の場所にインストールするために必要な権限がありません。",
     "Você não tem as permissões necessárias para instalar no local atual.",
     "У вас нет прав, необходимых для установки в текущее расположение.",
     "您没有在当前位置进行安装所需的权限。",
     "Geçerli konuma yükleme yapmak için gerekli izinlere sahip değilsiniz."},
    {"Unable to write to %s. The file may be in use or you may lack the necessary permissions to install.",
     "In %s kann nicht geschrieben werden. Die Datei wird möglicherweise verwendet oder dir fehlen die "
     "nötigen "
     "Berechtigungen zum Installieren.",
     "No se puede escribir en %s. Es posible que el archivo esté en uso o que no tengas los permisos "
     "necesarios "
     "para instalar.",
     "Impossible d'écrire dans %s. Le fichier est peut-être en cours d'utilisation ou vous n'avez pas les "
     "autorisations nécessaires pour installer.",
     "Impossibile scrivere in %s. Il file potrebbe essere in uso o potresti non disporre delle "
     "autorizzazioni "
     "necessarie per installare.",
     "%s に書き込めません。ファイルが使用中か、インストールに必要な権限がない可能性があります。",
     "Não foi possível gravar em %s. O arquivo pode estar em uso ou você pode não ter as permissões "
     "necessárias "
     "para instalar.",
     "Не удалось выполнить запись в %s. Возможно, файл используется или у вас нет прав, необходимых для "
     "установки.",
     "无法写入 %s。该文件可能正在使用中，或者您可能缺少安装所需的权限。",
     "%s konumuna yazılamıyor. Dosya kullanımda olabilir ya da yükleme için gerekli izinleriniz "
     "olmayabilir."},
    {"Package load failed or was cancelled (%s)", "Laden des Pakets fehlgeschlagen oder abgebrochen (%s)",
     "La carga del paquete falló o se canceló (%s)", "Le chargement du paquet a échoué ou a été annulé (%s)",
     "Caricamento del pacchetto non riuscito o annullato (%s)",
     "パッケージの読み込みに失敗したか、キャンセルされました (%s)",
     "Falha ao carregar o pacote ou carregamento cancelado (%s)",
     "Загрузка пакета не удалась или была отменена (%s)", "程序包加载失败或已取消 (%s)",
     "Paket yüklenemedi ya da iptal edildi (%s)"},
    {"The 'folder' parameter must be specified", "Der Parameter 'folder' muss angegeben werden",
     "Se debe especificar el parámetro 'folder'", "Le paramètre 'folder' doit être spécifié",
     "È necessario specificare il parametro 'folder'", "'folder' パラメーターを指定する必要があります",
     "O parâmetro 'folder' deve ser especificado", "Необходимо указать параметр 'folder'",
     "必须指定 'folder' 参数", "'folder' parametresi belirtilmelidir"},
    {"Package not loaded -- can't install", "Paket nicht geladen -- Installation nicht möglich",
     "Paquete no cargado -- no se puede instalar", "Paquet non chargé -- installation impossible",
     "Pacchetto non caricato -- impossibile installare",
     "パッケージが読み込まれていません -- インストールできません",
     "Pacote não carregado -- não é possível instalar", "Пакет не загружен -- установка невозможна",
     "程序包未加载 -- 无法安装", "Paket yüklenmedi -- kurulum yapılamıyor"},
    {"The 'src' parameter must be specified", "Der Parameter 'src' muss angegeben werden",
     "Se debe especificar el parámetro 'src'", "Le paramètre 'src' doit être spécifié",
     "È necessario specificare il parametro 'src'", "'src' パラメーターを指定する必要があります",
     "O parâmetro 'src' deve ser especificado", "Необходимо указать параметр 'src'", "必须指定 'src' 参数",
     "'src' parametresi belirtilmelidir"},
    {"Insufficient storage. You need to free up %s of space where the game has been installed.",
     "Nicht genügend Speicherplatz. Du musst dort, wo das Spiel installiert ist, %s Speicherplatz freigeben.",
     "Almacenamiento insuficiente. Debes liberar %s de espacio donde está instalado el juego.",
     "Espace de stockage insuffisant. Vous devez libérer %s d'espace à l'emplacement où le jeu est installé.",
     "Spazio di archiviazione insufficiente. Devi liberare %s di spazio dove è installato il gioco.",
     "空き容量が不足しています。ゲームがインストールされている場所で %s の空き容量を確保してください。",
     "Armazenamento insuficiente. Você precisa liberar %s de espaço onde o jogo foi instalado.",
     "Недостаточно места. Освободите %s на диске, где установлена игра.",
     "存储空间不足。您需要在游戏的安装位置释放 %s 的空间。",
     "Yetersiz depolama alanı. Oyunun yüklü olduğu yerde %s boş alan açmanız gerekiyor."},
    {"The downloaded file does not match what was expected.  An update may be in progress.  Please try again "
     "in "
     "20-30 minutes.",
     "Die heruntergeladene Datei entspricht nicht dem erwarteten Inhalt.  Möglicherweise wird gerade ein "
     "Update "
     "durchgeführt.  Bitte versuche es in 20-30 Minuten erneut.",
     "El archivo descargado no coincide con lo esperado.  Puede que haya una actualización en curso.  Vuelve "
     "a "
     "intentarlo dentro de 20-30 minutos.",
     "Le fichier téléchargé ne correspond pas à ce qui était attendu.  Une mise à jour est peut-être en "
     "cours.  "
     "Veuillez réessayer dans 20 à 30 minutes.",
     "Il file scaricato non corrisponde a quanto previsto.  Potrebbe essere in corso un aggiornamento.  "
     "Riprova "
     "tra 20-30 minuti.",
     "ダウンロードしたファイルが想定と一致しません。アップデート中の可能性があります。20～30分後にもう一度お"
     "試しください。",
     "O arquivo baixado não corresponde ao esperado.  Uma atualização pode estar em andamento.  Tente "
     "novamente "
     "em 20-30 minutos.",
     "Загруженный файл не соответствует ожидаемому.  Возможно, идет обновление.  Повторите попытку через "
     "20-30 "
     "минут.",
     "下载的文件与预期不符。可能正在进行更新。请在 20-30 分钟后重试。",
     "İndirilen dosya beklenenle eşleşmiyor.  Bir güncelleme sürüyor olabilir.  Lütfen 20-30 dakika sonra "
     "yeniden "
     "deneyin."},
    {"Package load was cancelled (%s)", "Laden des Pakets wurde abgebrochen (%s)",
     "Se canceló la carga del paquete (%s)", "Le chargement du paquet a été annulé (%s)",
     "Caricamento del pacchetto annullato (%s)", "パッケージの読み込みがキャンセルされました (%s)",
     "O carregamento do pacote foi cancelado (%s)", "Загрузка пакета была отменена (%s)",
     "程序包加载已取消 (%s)", "Paket yüklemesi iptal edildi (%s)"},
    {"This game cannot be installed in Internet Explorer Protected Mode.  Please disable or add the site to "
     "the "
     "browser Trusted Sites list.",
     "Dieses Spiel kann nicht im geschützten Modus von Internet Explorer installiert werden.  Bitte "
     "deaktiviere "
     "ihn oder füge die Website der Liste vertrauenswürdiger Sites des Browsers hinzu.",
     "Este juego no se puede instalar en el modo protegido de Internet Explorer.  Desactívalo o añade el "
     "sitio a "
     "la lista de sitios de confianza del navegador.",
     "Ce jeu ne peut pas être installé en mode protégé d'Internet Explorer.  Veuillez le désactiver ou "
     "ajouter le "
     "site à la liste des sites de confiance du navigateur.",
     "Impossibile installare questo gioco nella modalità protetta di Internet Explorer.  Disattivala o "
     "aggiungi "
     "il sito all'elenco dei siti attendibili del browser.",
     "このゲームは Internet Explorer "
     "の保護モードではインストールできません。保護モードを無効にするか、サイトをブラウザーの信頼済みサイトの"
     "一覧に追加してください。",
     "Este jogo não pode ser instalado no Modo Protegido do Internet Explorer.  Desative-o ou adicione o "
     "site à "
     "lista de sites confiáveis do navegador.",
     "Эту игру нельзя установить в защищенном режиме Internet Explorer.  Отключите его или добавьте сайт в "
     "список "
     "надежных узлов браузера.",
     "无法在 Internet Explorer "
     "保护模式下安装此游戏。请禁用保护模式，或将该网站添加到浏览器的受信任站点列表中。",
     "Bu oyun Internet Explorer Korumalı Modunda yüklenemez.  Lütfen bu modu devre dışı bırakın ya da siteyi "
     "tarayıcının Güvenilen Siteler listesine ekleyin."},
    {"Please use the web browser that was originally used to install this game or add the site to the "
     "browser "
     "Trusted Sites list.",
     "Bitte verwende den Webbrowser, mit dem dieses Spiel ursprünglich installiert wurde, oder füge die "
     "Website "
     "der Liste vertrauenswürdiger Sites des Browsers hinzu.",
     "Usa el navegador web con el que se instaló originalmente este juego o añade el sitio a la lista de "
     "sitios "
     "de confianza del navegador.",
     "Veuillez utiliser le navigateur web qui a servi à installer ce jeu ou ajouter le site à la liste des "
     "sites "
     "de confiance du navigateur.",
     "Usa il browser web utilizzato originariamente per installare questo gioco o aggiungi il sito "
     "all'elenco dei "
     "siti attendibili del browser.",
     "このゲームのインストールに使用した Web "
     "ブラウザーを使用するか、サイトをブラウザーの信頼済みサイトの一覧に追加してください。",
     "Use o navegador da web usado originalmente para instalar este jogo ou adicione o site à lista de sites "
     "confiáveis do navegador.",
     "Используйте браузер, с помощью которого была установлена эта игра, или добавьте сайт в список надежных "
     "узлов браузера.",
     "请使用最初安装此游戏时所用的网页浏览器，或将该网站添加到浏览器的受信任站点列表中。",
     "Lütfen bu oyunu yüklemek için kullanılan web tarayıcısını kullanın ya da siteyi tarayıcının Güvenilen "
     "Siteler listesine ekleyin."},
    {"Unhandled exception: %s", "Unbehandelte Ausnahme: %s", "Excepción no controlada: %s",
     "Exception non gérée : %s", "Eccezione non gestita: %s", "未処理の例外: %s", "Exceção não tratada: %s",
     "Необработанное исключение: %s", "未处理的异常: %s", "İşlenmeyen özel durum: %s"},
    {"Security certificate download failed: %s.", "Download des Sicherheitszertifikats fehlgeschlagen: %s.",
     "Error al descargar el certificado de seguridad: %s.",
     "Échec du téléchargement du certificat de sécurité : %s.",
     "Download del certificato di sicurezza non riuscito: %s.",
     "セキュリティ証明書のダウンロードに失敗しました: %s。",
     "Falha no download do certificado de segurança: %s.",
     "Не удалось загрузить сертификат безопасности: %s.", "安全证书下载失败: %s。",
     "Güvenlik sertifikası indirilemedi: %s."},
    {"Security signature failed: %s.", "Sicherheitssignatur ungültig: %s.",
     "Error en la firma de seguridad: %s.", "Échec de la signature de sécurité : %s.",
     "Firma di sicurezza non valida: %s.", "セキュリティ署名の検証に失敗しました: %s。",
     "Falha na assinatura de segurança: %s.", "Ошибка подписи безопасности: %s.", "安全签名验证失败: %s。",
     "Güvenlik imzası doğrulanamadı: %s."},
    {"URL not in security list: %s.", "URL nicht in der Sicherheitsliste: %s.",
     "La URL no está en la lista de seguridad: %s.", "URL absente de la liste de sécurité : %s.",
     "URL non presente nell'elenco di sicurezza: %s.", "URL がセキュリティリストにありません: %s。",
     "URL fora da lista de segurança: %s.", "URL отсутствует в списке безопасности: %s.",
     "URL 不在安全列表中: %s。", "URL güvenlik listesinde yok: %s."},
    {"Security check failed due to missing base: %s.",
     "Sicherheitsprüfung wegen fehlender Basis fehlgeschlagen: %s.",
     "La comprobación de seguridad falló porque falta la base: %s.",
     "Échec du contrôle de sécurité, base manquante : %s.",
     "Controllo di sicurezza non riuscito per base mancante: %s.",
     "ベースがないためセキュリティチェックに失敗しました: %s。",
     "Falha na verificação de segurança por falta da base: %s.",
     "Проверка безопасности не пройдена: отсутствует основа: %s.", "由于缺少基础，安全检查失败: %s。",
     "Temel eksik olduğundan güvenlik denetimi başarısız oldu: %s."},
    {"Security check failed: %s.", "Sicherheitsprüfung fehlgeschlagen: %s.",
     "La comprobación de seguridad falló: %s.", "Échec du contrôle de sécurité : %s.",
     "Controllo di sicurezza non riuscito: %s.", "セキュリティチェックに失敗しました: %s。",
     "Falha na verificação de segurança: %s.", "Проверка безопасности не пройдена: %s.", "安全检查失败: %s。",
     "Güvenlik denetimi başarısız oldu: %s."},
    {"The Quillon has run out of memory.", "Das Quillon hat keinen Speicher mehr.",
     "Quillon se ha quedado sin memoria.", "Le Quillon n'a plus de mémoire.", "Memoria del Quillon esaurita.",
     "Quillon のメモリが不足しています。", "O Quillon ficou sem memória.", "Quillon не хватает памяти.",
     "Quillon 内存不足。", "Quillon belleği tükendi."},
    {"You must have a later version of Windows to run this game (%s)",
     "Für dieses Spiel ist eine neuere Version von Windows erforderlich (%s)",
     "Necesitas una versión posterior de Windows para ejecutar este juego (%s)",
     "Une version plus récente de Windows est requise pour ce jeu (%s)",
     "Per eseguire questo gioco è necessaria una versione più recente di Windows (%s)",
     "このゲームを実行するには、より新しいバージョンの Windows が必要です (%s)",
     "É necessária uma versão mais recente do Windows para executar este jogo (%s)",
     "Для запуска этой игры требуется более новая версия Windows (%s)",
     "运行此游戏需要更高版本的 Windows (%s)",
     "Bu oyunu çalıştırmak için daha yeni bir Windows sürümü gerekir (%s)"},
    {"You must update your Direct-X drivers (%s)", "Du musst deine Direct-X-Treiber aktualisieren (%s)",
     "Debes actualizar tus controladores de Direct-X (%s)",
     "Vous devez mettre à jour vos pilotes Direct-X (%s)", "Devi aggiornare i driver Direct-X (%s)",
     "Direct-X ドライバーを更新する必要があります (%s)", "Você precisa atualizar seus drivers Direct-X (%s)",
     "Необходимо обновить драйверы Direct-X (%s)", "您必须更新 Direct-X 驱动程序 (%s)",
     "Direct-X sürücülerinizi güncellemeniz gerekir (%s)"},
    {"Your graphics card is not capable enough for this game (%s)",
     "Deine Grafikkarte ist für dieses Spiel nicht leistungsfähig genug (%s)",
     "Tu tarjeta gráfica no es lo bastante potente para este juego (%s)",
     "Votre carte graphique n'est pas assez puissante pour ce jeu (%s)",
     "La scheda grafica non è abbastanza potente per questo gioco (%s)",
     "お使いのグラフィックカードはこのゲームには性能が不十分です (%s)",
     "Sua placa de vídeo não é potente o suficiente para este jogo (%s)",
     "Ваша видеокарта недостаточно мощная для этой игры (%s)", "您的显卡性能不足以运行此游戏 (%s)",
     "Ekran kartınız bu oyun için yeterli değil (%s)"},
    {"There is not enough memory for this game (%s)",
     "Für dieses Spiel ist nicht genügend Arbeitsspeicher vorhanden (%s)",
     "No hay suficiente memoria para este juego (%s)", "La mémoire est insuffisante pour ce jeu (%s)",
     "Memoria insufficiente per questo gioco (%s)", "このゲームに必要なメモリが不足しています (%s)",
     "Não há memória suficiente para este jogo (%s)", "Недостаточно памяти для этой игры (%s)",
     "内存不足，无法运行此游戏 (%s)", "Bu oyun için yeterli bellek yok (%s)"},
    {"Your graphics card does not have the capability for this game (%s)",
     "Deine Grafikkarte bietet nicht die nötigen Funktionen für dieses Spiel (%s)",
     "Tu tarjeta gráfica no tiene las funciones necesarias para este juego (%s)",
     "Votre carte graphique n'a pas les fonctionnalités requises pour ce jeu (%s)",
     "La scheda grafica non dispone delle funzionalità richieste da questo gioco (%s)",
     "お使いのグラフィックカードにはこのゲームに必要な機能がありません (%s)",
     "Sua placa de vídeo não tem os recursos necessários para este jogo (%s)",
     "Ваша видеокарта не поддерживает возможности, необходимые для этой игры (%s)",
     "您的显卡不具备此游戏所需的功能 (%s)",
     "Ekran kartınız bu oyun için gereken özelliklere sahip değil (%s)"},
    {"Web plug-in is too old.", "Das Web-Plug-in ist zu alt.", "El complemento web es demasiado antiguo.",
     "Le plug-in web est trop ancien.", "Il plug-in web è troppo vecchio.", "Web プラグインが古すぎます。",
     "O plug-in da web é muito antigo.", "Веб-модуль устарел.", "Web 插件版本过旧。",
     "Web eklentisi çok eski."},
    {"This game was not designed for this operating system",
     "Dieses Spiel wurde nicht für dieses Betriebssystem entwickelt",
     "Este juego no se diseñó para este sistema operativo",
     "Ce jeu n'a pas été conçu pour ce système d'exploitation",
     "Questo gioco non è stato progettato per questo sistema operativo",
     "このゲームはこのオペレーティングシステム向けに設計されていません",
     "Este jogo não foi projetado para este sistema operacional",
     "Эта игра не предназначена для данной операционной системы", "此游戏不是为此操作系统设计的",
     "Bu oyun bu işletim sistemi için tasarlanmadı"},
    {"Retrying %s", "%s wird erneut versucht", "Reintentando %s", "Nouvelle tentative : %s",
     "Nuovo tentativo: %s", "%s を再試行中", "Tentando novamente %s", "Повторная попытка: %s", "正在重试 %s",
     "%s yeniden deneniyor"},
    {"Upgraded %s from %ld to %ld", "%s von %ld auf %ld aktualisiert", "%s actualizado de %ld a %ld",
     "%s mis à niveau de %ld à %ld", "%s aggiornato da %ld a %ld",
     "%s を %ld から %ld にアップグレードしました", "%s atualizado de %ld para %ld",
     "%s обновлено с %ld до %ld", "已将 %s 从 %ld 升级到 %ld", "%s, %ld sürümünden %ld sürümüne yükseltildi"},
    {"Finished downloading %s bytes in %s.%03ld seconds (%s bytes per second)",
     "Download von %s Bytes in %s.%03ld Sekunden abgeschlossen (%s Bytes pro Sekunde)",
     "Descarga de %s bytes completada en %s.%03ld segundos (%s bytes por segundo)",
     "Téléchargement de %s octets terminé en %s.%03ld secondes (%s octets par seconde)",
     "Download di %s byte completato in %s.%03ld secondi (%s byte al secondo)",
     "%s バイトのダウンロードが %s.%03ld 秒で完了しました（毎秒 %s バイト）",
     "Download de %s bytes concluído em %s.%03ld segundos (%s bytes por segundo)",
     "Загрузка %s байт завершена за %s.%03ld с (%s байт в секунду)",
     "已下载 %s 字节，用时 %s.%03ld 秒（每秒 %s 字节）",
     "%s bayt %s.%03ld saniyede indirildi (saniyede %s bayt)"},
    {"Quillon was unable to connect. Please check the network connection or try again later. If the problem "
     "persists, please visit " KX_LINK " for assistance.",
     "Das Quillon konnte keine Verbindung herstellen. Überprüfe bitte die Netzwerkverbindung oder versuche "
     "es "
     "später noch einmal. Falls das Problem weiterhin bestehen bleibt, besuche bitte unsere Website  " KX_LINK
     ", um Hilfe zu erhalten.",
     "Quillon no ha podido establecer una conexión. Por favor, revisa tu conexión de red o vuelve a "
     "intentarlo más "
     "tarde. Si el problema persiste visita " KX_LINK " para pedir ayuda.",
     "Le Quillon n’a pu établir la connexion. Veuillez vérifier la connexion au réseau ou réessayer plus "
     "tard. Si "
     "le problème persiste, veuillez visitez  " KX_LINK " pour obtenir de l’aide.",
     "Impossibile stabilire la connessione con  il Quillon.  Verificare la connessione di rete o riprovare. "
     "Se il "
     "problema persiste, visitare il sito " KX_LINK "  per ricevere assistenza.",
     "Quillonが接続されませんでした。ネットワーク接続を確認し、しばらくしてからもう一度実行してください。問題"
     "が解決しない場合は、" KX_LINK "からお問い合わせ下さい。",
     "O Quillon não foi possivel conectar-se. Por favor, verifique a conexão da rede ou tente novamente mais "
     "tarde.  Se  o problema persistir, por favor visite  " KX_LINK "  para assistência.",
     "Не удалось осуществить соединение с помощью Quillon. Проверьте подключение к сети или попытайтесь еще "
     "раз "
     "позже. Если проблема не будет устранена, посетите " KX_LINK "  для получения помощи.",
     "客户端无法连接。 请检查网络联接或稍后再试。如果问题仍在，请访问" KX_LINK "寻求帮助。",
     "“Başlatma Programı bağlantı kuramıyor. Lütfen ağ bağlantısını kontrol edin veya tekrar deneyin. Eğer "
     "sorun "
     "devam ederse yardım almak için lütfen " KX_LINK " adresini ziyaret edin."},
    {"Updating...", "Aktualisieren...", "Actualizando…", "Mise à jour…", "Aggiornamento…", "アップデート中…",
     "Atualizando…", "Обновление...", "正在更新……", "Güncelleniyor..."},
    {"Updating components...", "Komponenten aktualisieren...", "Actualizando componentes…",
     "Mise à jour des composants…", "Aggiornamento componenti…", "コンポーネントをアップデート中…",
     "Atualizando elementos…", "Обновление компонентов...", "正在更新组件……", "Bileşenler güncelleniyor..."},
    {"Installing updates...", "Updates installieren...", "Instalando actualizaciones…",
     "Installation des mises à jour…", "Installazione aggiornamenti…", "アップデート内容をインストール中…",
     "Instalando atualizações…", "Установка обновлений...", "正在安装更新……", "Güncellemeler yükleniyor..."},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef KX_LINK

// The index is the language id, so de is 1, en is 2 and zh is 11, while 0 means no language. These
// ids are not the columns of the message table, where English is 0 and Japanese is 5 rather than
// 6. From index 1 on the codes must stay in alphabetical order for the binary search.
const char* const kLanguageCodes[] = {"Invalid", "de", "en", "es", "fr", "it",
                                      "ja",      "ko", "pt", "ru", "sv", "zh"};
// Counts the real codes without the entry at index 0, so it is also the highest valid id. It has
// to change together with the list above: GetLanguageCode uses it as its upper bound and
// FindLanguage as its search length.
constexpr int kLanguageIds = 11;

// Sorted for the binary search. Unlike the languages there is no placeholder in front, so an id is
// the index plus one: AD is 1, DE at index 52 is 53, and ZW is 234. Adding or removing a code
// shifts the id of every code after it.
const char* const kCountryCodes[] = {
    "AD", "AE", "AF", "AG", "AI", "AL", "AM", "AN", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AZ", "BA",
    "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BM", "BN", "BO", "BR", "BS", "BT", "BV", "BW", "BY",
    "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN", "CO", "CR", "CV", "CX", "CY",
    "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE", "EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK",
    "FM", "FO", "FR", "GA", "GB", "GD", "GE", "GF", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS",
    "GT", "GU", "GW", "GY", "HK", "HM", "HN", "HR", "HT", "HU", "ID", "IE", "IL", "IN", "IO", "IQ", "IS",
    "IT", "JM", "JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KR", "KW", "KY", "KZ", "LA", "LB", "LC",
    "LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "MG", "MH", "MK", "ML", "MM", "MN",
    "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA", "NC", "NE", "NF", "NG",
    "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG", "PH", "PK", "PL", "PM", "PN",
    "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RU", "RW", "SA", "SB", "SC", "SE", "SG", "SH", "SI",
    "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "ST", "SV", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK",
    "TM", "TN", "TO", "TP", "TR", "TT", "TV", "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC",
    "VE", "VG", "VI", "VN", "VU", "WF", "WS", "YE", "YT", "YU", "ZA", "ZM", "ZW"};
// Taken from the array itself, so the search length and the range check in GetCountryCode follow
// the list.
constexpr int kCountryIds = static_cast<int>(sizeof(kCountryCodes) / sizeof(kCountryCodes[0]));
// Stops the build when a code is added or dropped by accident, since that would also renumber the
// countries behind it.
static_assert(kCountryIds == 234, "234 country codes");

// The message map: 64 buckets by the hash's low six bits, the newest node first.
struct MessageNode
{
    // The MessageHash of the English text, kept signed as that function returns it. The English
    // text itself is not stored, so a lookup has nothing but this number to compare.
    int32_t key;
    // Points at a string literal in the message table and is not owned. It therefore stays valid
    // after the map is cleared for another locale.
    const char* text;
};

// Holds the chosen locale and the translations loaded for it. The two must change together,
// because SetLocale takes an equal locale as proof that the buckets are already right.
struct LocaleState
{
    // At most two characters, lower-cased by SetLocale. Empty means that no locale has been chosen
    // yet, which makes the next Localize ask the system.
    std::string locale;
    std::vector<MessageNode> buckets[64];

    // Removes the nodes of the previous language. Without this, a switch from German to English
    // would go on returning German texts, since English adds no nodes of its own.
    void Clear()
    {
        for (auto& bucket : buckets)
        {
            bucket.clear();
        }
    }
};

// The single access point to the shared state. It takes no lock, so a call that may change the
// locale, including a first Localize, must not overlap with other calls that use the state.
LocaleState& State()
{
    // Built on the first call rather than at program start, so it is ready even when a static
    // initializer elsewhere asks for a translation.
    static LocaleState state;
    return state;
}

// Inline copies of the shared string hash's steps, for the short-text variant below.
uint32_t Mix(uint32_t h, uint32_t c)
{
    // Unsigned arithmetic wraps modulo 2^32, which the hash relies on; the same steps on signed
    // values would overflow with undefined behaviour.
    h += c;
    // The factor 1025 equals adding the value shifted left by ten bits.
    h *= 1025u;
    // The shift is done on the signed value, so a set top bit is copied into the vacated bits. An
    // unsigned shift would give other hashes once h passes 0x7FFFFFFF. Example: h = 0 and c = 65
    // give 65, then 66625, and 66625 ^ 1041 = 65616.
    h ^= static_cast<uint32_t>(static_cast<int32_t>(h) >> 6);
    return h;
}

// Final scrambling after the last character, which spreads the bits so that the low six are usable
// as a bucket number. An empty text arrives as 0 and stays 0.
int32_t Finish(uint32_t h)
{
    // Same as adding the value shifted left by three bits. Continuing the example of the single
    // letter A, 65616 becomes 590544.
    h *= 9u;
    // Again a sign-preserving shift, as in Mix. In the example 590544 ^ 288 gives 590832.
    h ^= static_cast<uint32_t>(static_cast<int32_t>(h) >> 11);
    // Same as adding the value shifted left by 15 bits, modulo 2^32. The example ends at
    // 0x820103F0, which is negative once converted to the signed result.
    h *= 32769u;
    return static_cast<int32_t>(h);
}

// Maps a two-letter code to its column in the message table. The comparison is case-sensitive, so
// the caller must pass lower case, as SetLocale does. English and unknown codes both give 0, which
// callers read as nothing to translate.
int ColumnOf(const std::string& code)
{
    // Must list the table's columns in the same order, leaving out English, which sits at column
    // 0. Turkish comes last here because it is the last column.
    static const char* const columns[] = {"de", "es", "fr", "it", "ja", "pt", "ru", "zh", "tr"};
    for (int i = 0; i < 9; ++i)
    {
        if (code == columns[i])
        {
            // Adds one to step over the English column: ja is found at i = 4 and gives column 5.
            return i + 1;
        }
    }
    return 0;
}

// The system's user-interface language, from the locale environment (LC_ALL, LC_MESSAGES, LANG): the seven
// languages that the table translates and the system also names, else English.
const char* SystemLanguage()
{
    const char* text = nullptr;
    // The first variable that is set and not empty decides alone. With LC_ALL=C and LANG=de_DE the
    // result is English, because LANG is never looked at.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        // The returned pointer belongs to the environment, so nothing here keeps or frees it; the
        // language is copied out of it below.
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
        {
            text = value;
            break;
        }
    }
    // Covers both no setting at all and one too short to hold a language, such as the plain C
    // locale. This check must come before the two characters are read.
    if (text == nullptr || std::strlen(text) < 2)
    {
        return "en";
    }
    // Keeps just the first two characters in lower case, so de_DE.UTF-8 and DE both become de. The
    // casts to unsigned char are needed because tolower is undefined for negative values other
    // than EOF.
    const std::string code{static_cast<char>(std::tolower(static_cast<unsigned char>(text[0]))),
                           static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])))};
    // Portuguese and Chinese have table columns but are not matched here, so pt_BR gives English.
    // Those two columns are reached by passing the language to SetLocale.
    for (const char* known : {"de", "es", "fr", "it", "ja", "ru", "tr"})
    {
        if (code == known)
        {
            // Returns the literal from the list, not the local string, so the pointer is still
            // valid after this function ends.
            return known;
        }
    }
    return "en";
}

// The first index whose code is not below code (count when none is).
int LowerBound(const char* const* table, int count, const char* code)
{
    int low = 0;
    int high = count;
    while (low < high)
    {
        // Rounds down, so middle is always less than high and each pass shrinks the range, even
        // when just one entry is left.
        const int middle = low + (high - low) / 2;
        if (TarnUtil::CompareNoCase(table[middle], code) < 0)
        {
            low = middle + 1;
        }
        else
        {
            // Keeps middle as a candidate, since it may be the match itself; using middle - 1
            // could step past it.
            high = middle;
        }
    }
    return low;
}

// Turns a search result into an id that starts at 1, leaving 0 free to mean not found. The match
// ignores case, so DE and de get the same id.
int FindIn(const char* const* table, int count, const char* code)
{
    if (code == nullptr)
    {
        return 0;
    }
    const int at = LowerBound(table, count, code);
    // LowerBound gives a position even when the code is absent, so equality has to be tested as
    // well. The range test must come first: a code that sorts after the last entry gives at ==
    // count, and reading there would go past the table.
    return at < count && TarnUtil::CompareNoCase(table[at], code) == 0 ? at + 1 : 0;
}

} // namespace

namespace Localization
{

// Returns a pointer to the first row, so callers index it as row and then column. A row of null
// pointers ends the table, and a loop over it should stop there as SetLocale does.
const char* const (*MessageTable())[kLanguageCount]
{
    return kMessages;
}

// The same literal that is built into the link of the connection message, so both always show one
// address.
const char* HelpPageAddress()
{
    return KESTRIX_SUPPORT_URL;
}

// Returns the English text untranslated; passing it to Localize gives the current language. Its
// link contains the address chosen at build time, which makes that address part of the lookup key,
// so a hand-typed copy of the sentence might not match.
const char* ConnectErrorText()
{
    // Row 51, counted from 0, is the connection failure. Adding or removing a row above it means
    // this number must change too.
    return kMessages[51][0];
}

// Produces the key for both filling the map and searching it. Texts of up to 49 bytes are hashed
// here and longer ones by the shared function. The choice depends on the length alone, so equal
// texts take the same path on both sides.
int32_t MessageHash(const char* text)
{
    // The null test has to stand first, because strlen must not be given a null pointer. A null
    // text goes to the shared function instead of the loop below.
    if (text == nullptr || std::strlen(text) >= 50)
    {
        return TarnUtil::HashStringNoCase(text);
    }
    uint32_t h = 0;
    for (const char* p = text; *p; ++p)
    {
        // Reading through signed char makes bytes from 0x80 up negative on every platform,
        // including those where plain char is unsigned. Byte 0xC3 becomes -61 and enters the hash
        // as 0xFFFFFFC3.
        int32_t c = static_cast<signed char>(*p);
        // Folds ASCII letters to upper case, so Warning and WARNING get the same key. Other bytes,
        // spaces and punctuation count as they are.
        if (c >= 'a' && c <= 'z')
        {
            c -= 32;
        }
        h = Mix(h, static_cast<uint32_t>(c));
    }
    return Finish(h);
}

} // namespace Localization

// Accepts forms such as de, DE or de_AT and treats null like an empty string. An empty locale
// clears the choice, so the next Localize goes back to the system language.
void SetLocale(const char* locale)
{
    std::string code = locale ? locale : "";
    // The region is dropped, as the table has one column per language. For de_AT just de is left.
    if (code.size() > 2)
    {
        code.resize(2);
    }
    for (char& c : code)
    {
        // The cast to unsigned char keeps a negative char from being widened to a huge value
        // before the call.
        c = static_cast<char>(std::towlower(static_cast<unsigned char>(c)));
    }
    // Logged before the comparison below, so repeated calls with the same locale also appear in
    // the log.
    TarnUtil::LogInfo(nullptr, "Locale set to %s", code.c_str());
    LocaleState& state = State();
    // Compares the shortened form, so changing from de_DE to de_AT keeps the loaded map.
    if (code == state.locale)
    {
        return;
    }
    // Stored even if the language has no column. With en the locale is then no longer empty, and
    // Localize does not query the system again on every call.
    state.locale = code;
    state.Clear();
    const int column = ColumnOf(code);
    // For English or an unknown language the map stays empty, and Localize then returns its
    // argument for every text.
    if (column == 0)
    {
        return;
    }
    // Ends at the row of null pointers, so that row has to stay last.
    for (int row = 0; kMessages[row][0] != nullptr; ++row)
    {
        // A caller uses this text in place of the English format string, so a translation must
        // take the same arguments in the same order. That is why the Turkish upgrade message still
        // starts with the name and then gives the old and new numbers.
        const char* text = kMessages[row][column];
        // A missing or empty translation gets no node, which leaves the English text in use for
        // that message instead of showing a blank.
        if (text != nullptr && text[0] != '\0')
        {
            // The key comes from the English column, whatever the target language. Rows that
            // differ just in %d and %ld are different texts, so each format keeps its own
            // translation.
            const int32_t key = Localization::MessageHash(kMessages[row][0]);
            // The hash may be negative; converted to unsigned, its low six bits always give 0 to
            // 63. The key 0x820103F0 goes to bucket 48.
            auto& bucket = state.buckets[static_cast<uint32_t>(key) & 63u];
            // Inserted at the front, so if two rows ever had the same key, the later row would be
            // the one Localize finds.
            bucket.insert(bucket.begin(), MessageNode{key, text});
        }
    }
}

// Returns either a literal from the table or the very pointer it was given, so the result must not
// be freed. In the second case it lives no longer than the caller's own text.
const char* Localize(const char* englishText)
{
    // Runs before the null test, so even a call with null settles the locale.
    if (State().locale.empty())
    {
        // SystemLanguage gives a two-letter code in every case, so the locale is no longer empty
        // afterwards and this step is not repeated until someone clears it.
        SetLocale(SystemLanguage());
    }
    if (englishText == nullptr)
    {
        return englishText;
    }
    const int32_t key = Localization::MessageHash(englishText);
    // Looks in the one bucket where SetLocale would have put this key, using the same mask.
    // Changing the mask in one place means changing it in the other.
    for (const MessageNode& node : State().buckets[static_cast<uint32_t>(key) & 63u])
    {
        // Equal hashes count as a match and the English text is not compared. A new message must
        // therefore not share its hash with an existing one.
        if (node.key == key)
        {
            return node.text;
        }
    }
    return englishText;
}

// Returns an empty string before a locale is chosen, as it does not query the system itself. The
// pointer leads into the shared string, so copy the text if it is needed after the next SetLocale.
const char* GetCurrentLocale()
{
    return State().locale.c_str();
}

const char* GetLanguageCode(int language)
{
    // Id 0 is in range and gives the word Invalid, while negative ids and those above 11 give an
    // empty string.
    return language >= 0 && language <= kLanguageIds ? kLanguageCodes[language] : "";
}

// Returns 1 to 11, or 0 for null and unknown codes.
int FindLanguage(const char* code)
{
    // Skips the placeholder, which would break the sort order at the front. Since FindIn adds one,
    // the result is again an index into the full array: fr is found at 3 and returned as 4.
    return FindIn(kLanguageCodes + 1, kLanguageIds, code);
}

int FindCountry(const char* code)
{
    return FindIn(kCountryCodes, kCountryIds, code);
}

// Reverses FindCountry. Id 0, meaning no country, gives an empty string here, unlike the language
// lookup.
const char* GetCountryCode(int country)
{
    return country >= 1 && country <= kCountryIds ? kCountryCodes[country - 1] : "";
}

// Accepts a language, a country, or both joined by an underscore or hyphen, and succeeds if at
// least one part is known. For de_DE it yields language 1 and country 53. Callers that need both
// parts must check both ids, since xx_DE also succeeds with language 0.
bool ParseLocaleCode(const char* text, int* language, int* country)
{
    int languageId = 0;
    int countryId = 0;
    bool found = false;
    // Five characters are just enough for two letters, a separator and two letters. Longer names
    // such as en_US.UTF-8 are not shortened but rejected, with both ids left at 0.
    if (text != nullptr && std::strlen(text) <= 5)
    {
        const char* separator = std::strchr(text, '_');
        if (separator == nullptr)
        {
            // The hyphen is searched for only if there is no underscore, so an underscore wins
            // when a text has both.
            separator = std::strchr(text, '-');
        }
        if (separator == nullptr)
        {
            // A lone code is tried as a language first, because many codes are in both tables: it
            // gives Italian and not Italy, while US is no language and is found as a country.
            languageId = FindLanguage(text);
            if (languageId == 0)
            {
                countryId = FindCountry(text);
            }
        }
        else
        {
            // Copies the part before the separator, because the lookup needs a terminated string.
            // The country needs no copy, as it runs to the end of the text.
            const std::string before(text, static_cast<size_t>(separator - text));
            languageId = FindLanguage(before.c_str());
            countryId = FindCountry(separator + 1);
        }
        found = languageId != 0 || countryId != 0;
    }
    // Either pointer may be null if the caller does not want that value. The ids are written on
    // failure too, as 0, so the caller's variables do not keep old values.
    if (language)
    {
        *language = languageId;
    }
    if (country)
    {
        *country = countryId;
    }
    return found;
}

// Joins the two codes, so language 1 and country 53 give de_DE with the underscore and de-DE
// without it. The separator is written even if the country is 0, which gives de-, and language 0
// puts the word Invalid in front.
void FormatLocaleCode(int language, int country, TarnUtil::IString<char>& out, bool underscore)
{
    out.Format(underscore ? "%s_%s" : "%s-%s", GetLanguageCode(language), GetCountryCode(country));
}
