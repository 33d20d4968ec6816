#pragma once
// An alignment policy that a scheme driver applies to new or moved
// partitions. Policies travel in parameter bags as strong references; the
// scheme framework builds the concrete ones.
namespace Fdisk {

class PSAlignerFactory {
 public:
  virtual ~PSAlignerFactory() = default;

 protected:
  PSAlignerFactory() = default;
  PSAlignerFactory(const PSAlignerFactory&) = delete;
  PSAlignerFactory& operator=(const PSAlignerFactory&) = delete;
};

}  // namespace Fdisk
