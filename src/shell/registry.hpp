#pragma once

#include <any>
#include <map>
#include <memory>
#include <typeindex>

namespace velmora::shell {

// Objects held by type: one of each type, shared by reference.
class TypedRegistry {
  public:
    template <class T>
    void manage(std::shared_ptr<T> object) {
        objects_.insert_or_assign(std::type_index(typeid(T)), std::move(object));
    }

    template <class T>
    std::shared_ptr<T> get() const {
        auto found = objects_.find(std::type_index(typeid(T)));
        if (found == objects_.end()) {
            return nullptr;
        }
        return std::any_cast<std::shared_ptr<T>>(found->second);
    }

  private:
    std::map<std::type_index, std::any> objects_;
};

// The application's shared state objects, reachable from every callback.
class StateRegistry : public TypedRegistry {};

// The platform services the application was built with, by interface type.
class ServiceRegistry : public TypedRegistry {};

}  // namespace velmora::shell
